/*
 * Copies well-formed UTF-8 unchanged and puts U+FFFD in place of ill-formed parts. utf8_lossy
 * keeps asking sequence_length about the front of the remaining bytes: the sign of the answer
 * selects copy or replace, and its size says how many bytes to drop.
 */
#include "voxt_protocol/text.hpp"

namespace voxt::protocol {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of the maximal
// subpart of an ill-formed one as a negative number (at least -1).
int sequence_length(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs at least one byte; the caller's loop condition guarantees it.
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
    // E0 and F0 raise the lower bound to exclude overlong forms; ED stops before the surrogates,
    // F4 at U+10FFFF.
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
      // For E2 82 41 this returns -2: one replacement covers E2 82, and 41 is kept.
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

}  // namespace voxt::protocol
