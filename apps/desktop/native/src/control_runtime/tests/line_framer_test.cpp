// Control-line framing over byte chunks as they come off a socket.
#include <gtest/gtest.h>

#include <string>

#include "voxt_control/line_framer.hpp"

namespace voxt::control {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(LineFramer, KeepsAPartialLineForTheNextRead) {
  LineFramer framer;
  framer.append(bytes("{\"a\":1}\n{\"b\""));
  auto lines = framer.take_lines();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(framer.pending_bytes(), 4u);
  framer.append(bytes(":2}\n"));
  lines = framer.take_lines();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"{\"b\":2}"});
  EXPECT_EQ(framer.pending_bytes(), 0u);
}

TEST(LineFramer, TrimsCarriageReturnsAndSkipsBlankLines) {
  LineFramer framer;
  framer.append(bytes("one\r\n   \n\n\t two \u3000\n"));
  const auto lines = framer.take_lines();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"one", "two"}));
}

TEST(LineFramer, LineOfExactlyTheLimitPassesOneMoreFails) {
  for (const std::size_t length : {kMaxLineBytes, kMaxLineBytes + 1}) {
    LineFramer framer;
    const std::string line(length, 'x');
    framer.append(bytes(line + "\nrest"));
    EXPECT_FALSE(framer.overflowed());
    const auto lines = framer.take_lines();
    if (length == kMaxLineBytes) {
      ASSERT_TRUE(lines);
      EXPECT_EQ(lines->front().size(), length);
      EXPECT_EQ(framer.pending_bytes(), 4u);
    } else {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error(), "control message exceeded 65536 bytes");
      EXPECT_EQ(framer.pending_bytes(), 0u);
    }
  }
}

TEST(LineFramer, OverflowsOnlyPastTheLimitWithoutLineFeed) {
  LineFramer framer;
  const std::string chunk(4096, 'y');
  std::size_t total = 0;
  while (total + chunk.size() <= kMaxLineBytes) {
    framer.append(bytes(chunk));
    total += chunk.size();
    EXPECT_FALSE(framer.overflowed()) << total;
  }
  framer.append(bytes("z"));
  EXPECT_TRUE(framer.overflowed());
}

}  // namespace
}  // namespace voxt::control
