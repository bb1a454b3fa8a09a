// Lossy UTF-8 decoding and white-space trimming of peer text.
#include <gtest/gtest.h>

#include "voxt_protocol/text.hpp"

namespace voxt::protocol {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe4\xb8", "\uFFFD"},                  // truncated three-byte sequence: one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte is its own subpart
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(TrimWhiteSpace, DropsUnicodeSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // em space, ideographic space
      {"\xC2\xA0\t12 34\r\n", "12 34"},    // no-break space, CR LF
      {" \t\n", ""},
      {"", ""},
      // A lone continuation byte is not white space even though NEL ends in the same byte.
      {"a\x85", "a\x85"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace voxt::protocol
