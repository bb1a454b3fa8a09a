// Control-line framing over byte chunks as they come off a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voxt_control/line_framer.hpp"

namespace voxt::control {
namespace {

// The span borrows the string's storage. A temporary argument lives until the end of the full
// expression, so append(bytes(a + b)) reads live memory, but a span made from a temporary must not
// be stored in a variable.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(LineFramer, KeepsAPartialLineForTheNextRead) {
  LineFramer framer;
  // The chunk ends four bytes into the second object, and those four bytes are what stays pending
  // until its line feed arrives.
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
    // The line feed does not count towards the limit. At exactly the limit the line is handed out
    // and the 4 bytes of "rest" stay pending; one byte more and taking lines fails and discards
    // "rest" as well.
    framer.append(bytes(line + "\nrest"));
    EXPECT_EQ(framer.overflowed(), length > kMaxLineBytes);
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
  // With the 65536-byte limit, 16 chunks of 4096 fill an open line exactly, so the single "z"
  // afterwards is the first byte too many.
  while (total + chunk.size() <= kMaxLineBytes) {
    framer.append(bytes(chunk));
    total += chunk.size();
    EXPECT_FALSE(framer.overflowed()) << total;
  }
  framer.append(bytes("z"));
  EXPECT_TRUE(framer.overflowed());
}

// A reader that stops early (a connection it closes) leaves the other lines undecoded.
TEST(LineFramer, HandsOutOneLineAtATime) {
  LineFramer framer;
  framer.append(bytes("a\n \nb\nc"));
  auto line = framer.take_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::optional<std::string>("a"));
  // Of the 7 bytes appended, only "a" and its line feed are gone. The blank line is still buffered
  // and is skipped by the next call.
  EXPECT_EQ(framer.pending_bytes(), 5u);
  line = framer.take_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::optional<std::string>("b"));
  line = framer.take_line();
  ASSERT_TRUE(line);
  // An empty optional inside a successful result means no complete line is ready, which is
  // different from the error an oversized line gives.
  EXPECT_EQ(*line, std::nullopt);
  EXPECT_EQ(framer.pending_bytes(), 1u);
  framer.append(bytes("\nd\n"));
  EXPECT_EQ(framer.take_lines(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(framer.pending_bytes(), 0u);
}

// The limit holds for every line, whatever came before it: short lines ahead of a long one,
// in the same chunk or in earlier ones, do not exempt it.
struct LimitCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  std::vector<std::string> chunks;
  bool overflowed;
  std::size_t lines;  // complete non-blank lines handed out when not overflowed
};

class LineLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(LineLimit, HoldsForEveryLine) {
  LineFramer framer;
  for (const auto& chunk : GetParam().chunks) {
    framer.append(bytes(chunk));
  }
  EXPECT_EQ(framer.overflowed(), GetParam().overflowed);
  const auto lines = framer.take_lines();
  if (GetParam().overflowed) {
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error(), oversized_line_error());
    EXPECT_EQ(framer.pending_bytes(), 0u);
    // Emptied for reuse.
    EXPECT_FALSE(framer.overflowed());
    // Taking lines has to come before this append: reporting the error is what clears the
    // overflow, and until then appended bytes are dropped.
    framer.append(bytes("again\n"));
    const auto after = framer.take_lines();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, std::vector<std::string>{"again"});
  } else {
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), GetParam().lines);
    EXPECT_LE(framer.pending_bytes(), kMaxLineBytes);
  }
}

const std::string kLimit(kMaxLineBytes, 'x');
const std::string kPastLimit(kMaxLineBytes + 1, 'x');

// In the pieces row, 40000 + 25536 bytes reach the limit and the "y" passes it, so the length must
// be summed across appends. In the row expecting 4 lines, two full-limit lines sit between short
// ones, so the count must restart at each line feed.
INSTANTIATE_TEST_SUITE_P(
    Table, LineLimit,
    testing::Values(
        LimitCase{"EndlessRunAfterAShortLine", {"a\n" + kPastLimit}, true, 0},
        LimitCase{"LongLineAfterShortOnesInOneChunk", {"a\nb\n" + kPastLimit + "\nc\n"}, true, 0},
        LimitCase{"LongLineAfterAShortOneInPieces",
                  {"a\n", kLimit.substr(0, 40000), kLimit.substr(40000), "y\n"},
                  true,
                  0},
        LimitCase{
            "EndlessRunAfterManyLines", {std::string(2000, '\n') + "a\n", kPastLimit}, true, 0},
        LimitCase{
            "LimitLinesBetweenShortOnes", {"a\n" + kLimit + "\nb\n" + kLimit + "\n"}, false, 4},
        LimitCase{"OpenLineAtTheLimitAfterALine", {"a\n" + kLimit}, false, 1},
        LimitCase{"LimitLineFedByteByByteEnd", {"a\n", kLimit, "\n"}, false, 2}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LineFramer, DropsWhatArrivesAfterAnOverflow) {
  LineFramer framer;
  framer.append(bytes("a\n" + kPastLimit));
  ASSERT_TRUE(framer.overflowed());
  for (int i = 0; i < 100; ++i) {
    // Each chunk holds a line that would be valid by itself. Nothing has taken the error yet, so
    // it is neither stored nor able to end the overflow.
    framer.append(bytes(kLimit + "\n"));
  }
  EXPECT_EQ(framer.pending_bytes(), 0u);
  EXPECT_TRUE(framer.overflowed());
}

}  // namespace
}  // namespace voxt::control
