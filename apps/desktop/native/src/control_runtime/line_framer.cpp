#include "voxt_control/line_framer.hpp"

#include <algorithm>
#include <string_view>

#include "voxt_discovery/white_space.hpp"

namespace voxt::control {

std::string oversized_line_error() {
  return "control message exceeded " + std::to_string(kMaxLineBytes) + " bytes";
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of the maximal
// subpart of an ill-formed one as a negative number (at least -1).
int sequence_length(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) {
      return -i;
    }
    const unsigned char b = byte(static_cast<std::size_t>(i));
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      return -i;
    }
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return out;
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
    const std::string text = utf8_lossy(raw);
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
