// Control-channel framing over arbitrary bytes in arbitrary chunks: never more than the
// longest line is held without a line feed, every line handed out is valid UTF-8 and trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "voxt_control/line_framer.hpp"
#include "voxt_protocol/text.hpp"

namespace {
bool valid_utf8(std::string_view text) {
  return voxt::protocol::utf8_lossy(text) == text;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxt::control;
  LineFramer framer;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    // The first byte of each step picks the chunk length, as reads of any size may come.
    const std::size_t chunk = std::min<std::size_t>(rest.size(), 1 + rest[0] % 97);
    framer.append(rest.first(chunk));
    rest = rest.subspan(chunk);
    if (framer.overflowed()) {
      return 0;
    }
    const auto lines = framer.take_lines();
    if (!lines) {
      if (framer.pending_bytes() != 0) {
        std::abort();
      }
      continue;
    }
    for (const auto& line : *lines) {
      if (line.empty() || line.size() > 3 * kMaxLineBytes || !valid_utf8(line) ||
          line.front() == ' ' || line.back() == ' ' || line.back() == '\r') {
        std::abort();
      }
    }
    if (framer.pending_bytes() > kMaxLineBytes + 97) {
      std::abort();
    }
  }
  return 0;
}
