// Line framing of the control channel: envelopes travel as JSON text ended by a line feed.
// The framer keeps the bytes received and not yet consumed, hands out complete lines as
// UTF-8 text (invalid sequences replaced by U+FFFD) trimmed of white space, skips blank
// lines, and enforces the longest-line limit on every line, complete or still arriving. It
// knows nothing of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxt::control {

inline constexpr std::size_t kMaxLineBytes = 65536;

// "control message exceeded 65536 bytes"
std::string oversized_line_error();

class LineFramer {
 public:
  // Keeps the bytes and checks the lines they complete or extend. Once a line is longer than
  // the limit the framer has overflowed: it drops what it holds and what comes after, so a
  // peer that sends an endless line cannot grow it.
  void append(std::span<const std::uint8_t> bytes);

  // True once a line received, whether ended by its line feed or not, exceeds the longest
  // line. A connection in this state can only be closed: what followed the long line is lost.
  bool overflowed() const { return overflowed_; }

  // Removes the next complete non-blank line from the buffer and returns it, decoded and
  // trimmed; nullopt when no complete line is left. One at a time, so that a reader that stops
  // early (a connection it closes) decodes nothing more. After an overflow it fails, and
  // empties the framer for reuse.
  std::expected<std::optional<std::string>, std::string> take_line();
  // Every complete non-blank line, as take_line would give them one by one.
  std::expected<std::vector<std::string>, std::string> take_lines();

  std::size_t pending_bytes() const { return buffer_.size() - consumed_; }
  void clear();

 private:
  std::vector<std::uint8_t> buffer_;
  // Bytes at the front of buffer_ already handed out, dropped at the next append.
  std::size_t consumed_ = 0;
  // Where the line still open begins: the bytes before it are complete lines, each checked
  // against the limit as its line feed arrived.
  std::size_t open_line_start_ = 0;
  bool overflowed_ = false;
};

}  // namespace voxt::control
