/*
 * Checks the Base64 encoder and decoder against fixed vectors, malformed input and generated data.
 * The vectors are run in both directions, so the encoder must also produce the exact padding.
 */
#include <gtest/gtest.h>

#include "voxt_commands/base64.hpp"

namespace voxt::commands {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, DecodesTheRfcVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, plain] : vectors) {
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes(plain)) << text;
    EXPECT_EQ(encode_base64(bytes(plain)), text);
  }
}

// The decoder has to be strict. In "Zh==" the h stands for 33, binary 100001, and only its top two
// bits belong to the decoded byte; the low four must be zero, as they are in "Zg==".
TEST(Base64, RefusesWhatIsNotStrictStandardBase64) {
  const std::string_view bad[] = {
      "AAA",  // padding missing
      "A",        "AA",     "AAAAA",
      "A===",                                             // one symbol cannot make a byte
      "====",     "AA=A",   "=AAA",  "AA==AAAA",          // padding in the middle
      "Zh==",                                             // unused bits set
      "Zm9=",     "Zm9v\n", "Zm 9",  "Zm9-",     "Zm9_",  // URL-safe alphabet
      "Zm9v====",
  };
  for (const auto text : bad) {
    auto decoded = decode_base64(text);
    EXPECT_FALSE(decoded) << "'" << text << "' decoded";
    // The error may be read only when decoding failed, since a successful result holds none.
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 300; ++i) {
    // Seven is odd, so the first 256 steps modulo 256 reach each byte value once. Testing after
    // each push covers lengths 1 to 300 and with them all three padding cases.
    data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    auto decoded = decode_base64(encode_base64(data));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, data);
  }
}

}  // namespace
}  // namespace voxt::commands
