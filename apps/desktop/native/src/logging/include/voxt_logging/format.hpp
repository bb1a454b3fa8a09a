// How values are written inside log lines, so every runtime renders them alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voxt::logging {

// Peer-supplied text made safe for one log line: control characters (C0, DEL and the C1
// range written in UTF-8) become \n, \r, \t or \xHH / \u00HH, and a backslash becomes \\,
// so a device name can neither start a forged line nor send escape sequences to a terminal.
std::string escaped(std::string_view text);

// The text in double quotes, escaped as above and with '"' escaped by a backslash.
std::string quoted(std::string_view text);

// Some("text") for a present text (quoted as above), None when absent.
std::string optional_text(const std::optional<std::string>& text);

inline std::string_view boolean(bool value) {
  return value ? "true" : "false";
}

}  // namespace voxt::logging
