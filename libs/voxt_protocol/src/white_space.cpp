/*
 * Trims Unicode white space from both ends of UTF-8 text, one whole character at a time. The two
 * helpers return the byte length of a match, and their zero ends the trimming loops.
 */
#include "voxt_protocol/text.hpp"

#include <array>
#include <cstddef>

namespace voxt::protocol {

namespace {

// UTF-8 encodings of the code points with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leading_white_space(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

// Table entries are complete encodings, so a match cannot be the tail of another well-formed
// character.
std::size_t trailing_white_space(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return 0;
}

}  // namespace

// Returns a view into the caller's buffer; text made up only of white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  while (auto n = leading_white_space(text)) {
    text.remove_prefix(n);
  }
  while (auto n = trailing_white_space(text)) {
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace voxt::protocol
