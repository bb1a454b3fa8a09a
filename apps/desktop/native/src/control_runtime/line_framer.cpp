#include "voxt_control/line_framer.hpp"

#include <algorithm>
#include <string_view>

#include "voxt_discovery/white_space.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::control {

std::string oversized_line_error() {
  return "control message exceeded " + std::to_string(kMaxLineBytes) + " bytes";
}

void LineFramer::append(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool LineFramer::overflowed() const {
  return buffer_.size() > kMaxLineBytes &&
         std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(scanned_), buffer_.end(),
                   std::uint8_t{'\n'}) == buffer_.end();
}

std::expected<std::vector<std::string>, std::string> LineFramer::take_lines() {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto search_from =
        buffer_.begin() + static_cast<std::ptrdiff_t>(std::max(start, scanned_));
    const auto feed = std::find(search_from, buffer_.end(), std::uint8_t{'\n'});
    if (feed == buffer_.end()) {
      break;
    }
    const auto end = static_cast<std::size_t>(feed - buffer_.begin());
    if (end - start > kMaxLineBytes) {
      clear();
      return std::unexpected(oversized_line_error());
    }
    const std::string_view raw(reinterpret_cast<const char*>(buffer_.data()) + start, end - start);
    const std::string text = protocol::utf8_lossy(raw);
    const auto trimmed = discovery::trim_white_space(text);
    if (!trimmed.empty()) {
      lines.emplace_back(trimmed);
    }
    start = end + 1;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
  scanned_ = buffer_.size();
  return lines;
}

void LineFramer::clear() {
  buffer_.clear();
  scanned_ = 0;
}

}  // namespace voxt::control
