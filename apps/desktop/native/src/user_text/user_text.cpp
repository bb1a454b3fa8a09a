/*
 * Builds messages from templates and reads them back. On first use the embedded JSON is parsed
 * into a static list of entries, each template already cut into fixed parts and value names; the
 * lookups and matches work on that list. user_text() joins the pieces with the given values, while
 * recognise() tries the pieces against a finished message. Both fall back to unexpected() when no
 * entry fits.
 */
#include "voxt_user_text/user_text.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "user_texts_data.hpp"

namespace voxt::user_text {

namespace {

using Json = nlohmann::ordered_json;

// A template cut at its values: fixed[0] value[0] fixed[1] … value[n-1] fixed[n].
struct Pieces {
  // Holds one element more than names, with empty strings where a place starts or ends the text or
  // two places touch. The loops rely on this when they read fixed[i + 1].
  std::vector<std::string> fixed;
  std::vector<std::string> names;
};

// Finds "{name}" (name of letters, digits and _) at or after `from`.
std::optional<std::pair<std::size_t, std::size_t>> next_place(std::string_view text,
                                                              std::size_t from) {
  for (auto open = text.find('{', from); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    auto close = open + 1;
    while (close < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[close])) != 0 || text[close] == '_')) {
      ++close;
    }
    // An empty "{}" or a brace around other characters is no place and stays in the fixed text;
    // the search goes on from the next "{".
    if (close < text.size() && text[close] == '}' && close > open + 1) {
      return std::pair{open, close + 1};
    }
  }
  return std::nullopt;
}

// For example, "Port {port} busy" gives fixed "Port " and " busy" with the name "port".
Pieces cut(std::string_view text) {
  Pieces pieces;
  std::size_t at = 0;
  while (auto place = next_place(text, at)) {
    pieces.fixed.emplace_back(text.substr(at, place->first - at));
    pieces.names.emplace_back(text.substr(place->first + 1, place->second - place->first - 2));
    at = place->second;
  }
  pieces.fixed.emplace_back(text.substr(at));
  return pieces;
}

struct Entry {
  std::string code;
  std::string text;
  Pieces pieces;
  // Total bytes of the fixed parts; recognise() ranks matches by it.
  std::size_t fixed_length = 0;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> out;
    const auto json = Json::parse(detail::user_texts_json());
    for (const auto& [code, text] : json.items()) {
      Entry entry{code, text.get<std::string>(), cut(text.get<std::string>()), 0};
      for (const auto& fixed : entry.pieces.fixed) {
        entry.fixed_length += fixed.size();
      }
      out.push_back(std::move(entry));
    }
    return out;
  }();
  return all;
}

// The pointer stays valid because the static list is not changed once built.
const Entry* find(std::string_view code) {
  const auto& all = entries();
  const auto found = std::ranges::find(all, code, &Entry::code);
  return found == all.end() ? nullptr : &*found;
}

std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The values `message` gives each place of `pieces`, if its fixed parts match in order.
std::optional<Json> take_values(const Pieces& pieces, std::string_view message) {
  if (!message.starts_with(pieces.fixed.front())) {
    return std::nullopt;
  }
  if (pieces.names.empty()) {
    return message == pieces.fixed.front() ? std::optional<Json>(Json::object()) : std::nullopt;
  }
  Json params = Json::object();
  std::size_t at = pieces.fixed.front().size();
  for (std::size_t i = 0; i < pieces.names.size(); ++i) {
    const std::string& after = pieces.fixed[i + 1];
    std::size_t end = 0;
    if (i + 1 == pieces.names.size()) {
      // The size test keeps the last fixed part from overlapping what is already matched. With
      // fixed parts "ab" and "b", the message "ab" starts and ends correctly, but 2 - 1 = 1 is
      // less than at = 2, so it is refused.
      if (!message.ends_with(after) || message.size() - after.size() < at) {
        return std::nullopt;
      }
      end = message.size() - after.size();
    } else {
      // A value before the last one ends at the first occurrence of the next fixed part; there is
      // no second try further on.
      end = message.find(after, at);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
    }
    params[pieces.names[i]] = std::string(message.substr(at, end - at));
    at = end + after.size();
  }
  return params;
}

}  // namespace

UserText user_text(std::string_view code, Json params) {
  const Entry* entry = find(code);
  if (entry == nullptr) {
    return unexpected(std::string(code));
  }
  if (!params.is_object()) {
    params = Json::object();
  }
  std::string message = entry->pieces.fixed.front();
  for (std::size_t i = 0; i < entry->pieces.names.size(); ++i) {
    const auto& name = entry->pieces.names[i];
    // A missing value leaves its {name} visible in the message. Inserted values are not scanned
    // for places again.
    message += params.contains(name) ? value_text(params[name]) : "{" + name + "}";
    message += entry->pieces.fixed[i + 1];
  }
  return UserText{entry->code, std::move(params), std::move(message)};
}

UserText unexpected(std::string message) {
  Json params = Json::object();
  // Copies the message, which must happen before the return statement moves it.
  params["detail"] = message;
  return UserText{"unexpected", std::move(params), std::move(message)};
}

UserText recognise(std::string_view message) {
  const Entry* best = nullptr;
  Json best_params;
  for (const auto& entry : entries()) {
    if (entry.fixed_length == 0) {
      continue;
    }
    // The match with the most fixed text wins, and the earlier entry on a tie. Given "x {a}" and
    // "x y {a}", the message "x y z" fits both, but 4 fixed bytes beat 2, so a is "z".
    if (best != nullptr && entry.fixed_length <= best->fixed_length) {
      continue;
    }
    if (auto params = take_values(entry.pieces, message)) {
      best = &entry;
      best_params = std::move(*params);
    }
  }
  if (best == nullptr) {
    return unexpected(std::string(message));
  }
  return UserText{best->code, std::move(best_params), std::string(message)};
}

const std::vector<std::pair<std::string, std::string>>& templates() {
  static const std::vector<std::pair<std::string, std::string>> list = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : entries()) {
      out.emplace_back(entry.code, entry.text);
    }
    return out;
  }();
  return list;
}

std::vector<std::string> placeholders(std::string_view text) {
  return cut(text).names;
}

}  // namespace voxt::user_text
