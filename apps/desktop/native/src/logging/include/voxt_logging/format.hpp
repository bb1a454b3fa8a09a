// How values are written inside log lines, so every runtime renders them alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voxt::logging {

// The text in double quotes, with '"' and '\' escaped by a backslash.
std::string quoted(std::string_view text);

// Some("text") for a present text (quoted as above), None when absent.
std::string optional_text(const std::optional<std::string>& text);

inline std::string_view boolean(bool value) {
  return value ? "true" : "false";
}

}  // namespace voxt::logging
