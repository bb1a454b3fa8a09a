// Every user-facing text the back end sends to the page, as a stable code, the values its
// template needs, and the Simplified Chinese text itself. The page shows `message` as it is in
// Simplified Chinese and its own catalogue text for `code` in every other language.
// The codes and templates live in user_texts.json (one list, read by the page's tests too);
// a template names its values as {name}.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxt::user_text {

struct UserText {
  std::string code;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  std::string message;
  bool operator==(const UserText&) const = default;
};

// The text of `code` with its template's {name} places filled from `params` (strings as they
// are, other values as JSON). A code the list does not hold is a programming error: it gives
// "unexpected" with the code as its detail, so the page still shows something.
UserText user_text(std::string_view code,
                   nlohmann::ordered_json params = nlohmann::ordered_json::object());

// "unexpected" {"detail": message}: a text no code describes, shown as it is.
UserText unexpected(std::string message);

// For texts a lower library builds as plain strings: the code whose template gives exactly
// `message` (the template's fixed parts in order, each value taken between them), else
// unexpected(message). Templates made only of one value ("unexpected", "bad_arguments") never
// match. The message always comes back unchanged.
UserText recognise(std::string_view message);

// The list in file order: code and template.
const std::vector<std::pair<std::string, std::string>>& templates();

// The names of a template's values in order of appearance ("{a} {b} {a}" gives a, b, a).
std::vector<std::string> placeholders(std::string_view text);

}  // namespace voxt::user_text
