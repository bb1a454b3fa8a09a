/*
 * Cuts a stream of received bytes into lines by keeping two offsets into one buffer. Appending
 * first discards the bytes already handed out, then moves the open-line offset past each new line
 * feed and measures that line. Taking lines reads only between the consumed offset and the
 * open-line offset, so a partial line stays put until its feed arrives. The consumed offset never
 * passes the open-line one.
 */
#include "voxt_control/line_framer.hpp"

#include <algorithm>
#include <string_view>

#include "voxt_protocol/text.hpp"

namespace voxt::control {

std::string oversized_line_error() {
  return "control message exceeded " + std::to_string(kMaxLineBytes) + " bytes";
}

void LineFramer::append(std::span<const std::uint8_t> bytes) {
  if (overflowed_) {
    return;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  open_line_start_ -= consumed_;
  consumed_ = 0;
  // Bytes before this point were searched by earlier calls, so a line arriving in many small
  // pieces is not rescanned from its start.
  const auto scanned = buffer_.size();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  for (auto feed = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(scanned), buffer_.end(),
                             std::uint8_t{'\n'});
       feed != buffer_.end(); feed = std::find(feed + 1, buffer_.end(), std::uint8_t{'\n'})) {
    const auto end = static_cast<std::size_t>(feed - buffer_.begin());
    // The feed itself is not counted: 65536 bytes and a feed pass, 65537 bytes and a feed
    // overflow.
    if (end - open_line_start_ > kMaxLineBytes) {
      overflowed_ = true;
      break;
    }
    open_line_start_ = end + 1;
  }
  if (overflowed_ || buffer_.size() - open_line_start_ > kMaxLineBytes) {
    // Nothing held is of use any more: the connection ends on this line.
    overflowed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    open_line_start_ = 0;
  }
}

std::expected<std::optional<std::string>, std::string> LineFramer::take_line() {
  if (overflowed_) {
    clear();
    return std::unexpected(oversized_line_error());
  }
  const auto complete = buffer_.begin() + static_cast<std::ptrdiff_t>(open_line_start_);
  while (consumed_ < open_line_start_) {
    const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_);
    // A feed is always found, because open_line_start_ sits just after one.
    const auto feed = std::find(start, complete, std::uint8_t{'\n'});
    const std::string_view raw(reinterpret_cast<const char*>(buffer_.data()) + consumed_,
                               static_cast<std::size_t>(feed - start));
    consumed_ = static_cast<std::size_t>(feed - buffer_.begin()) + 1;
    // The trimmed text is a view into this string, so it must stay alive until the copy is
    // returned.
    const std::string text = protocol::utf8_lossy(raw);
    const auto trimmed = protocol::trim_white_space(text);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> LineFramer::take_lines() {
  std::vector<std::string> lines;
  for (;;) {
    auto line = take_line();
    if (!line) {
      return std::unexpected(line.error());
    }
    if (!*line) {
      return lines;
    }
    lines.push_back(std::move(**line));
  }
}

void LineFramer::clear() {
  buffer_.clear();
  consumed_ = 0;
  open_line_start_ = 0;
  overflowed_ = false;
}

}  // namespace voxt::control
