// Line framing of the control channel: envelopes travel as JSON text ended by a line feed.
// The framer keeps the bytes received and not yet consumed, hands out complete lines as
// UTF-8 text (invalid sequences replaced by U+FFFD) trimmed of white space, skips blank
// lines, and enforces the longest-line limit. It knows nothing of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace voxt::control {

inline constexpr std::size_t kMaxLineBytes = 65536;

// "control message exceeded 65536 bytes"
std::string oversized_line_error();

class LineFramer {
 public:
  void append(std::span<const std::uint8_t> bytes);

  // True once the pending bytes exceed the longest line and hold no line feed: waiting for
  // more data could only grow the buffer without bound.
  bool overflowed() const;

  // Removes every complete line from the buffer and returns the non-blank ones, decoded and
  // trimmed. A line longer than the limit empties the buffer and fails the whole call.
  std::expected<std::vector<std::string>, std::string> take_lines();

  std::size_t pending_bytes() const { return buffer_.size(); }
  void clear();

 private:
  std::vector<std::uint8_t> buffer_;
  // Bytes at the front of buffer_ already searched for a line feed without finding one.
  std::size_t scanned_ = 0;
};

}  // namespace voxt::control
