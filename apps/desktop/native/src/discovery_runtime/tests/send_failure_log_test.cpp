// The rule of the send failure lines, with the times given: no socket, no clock.
#include "voxt_discovery_runtime/send_failure_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace voxt::discovery_runtime {
namespace {

constexpr std::string_view kLimited = "255.255.255.255:38217";
constexpr std::string_view kSubnet = "10.0.0.255:38217";
constexpr std::string_view kUnreachable = "Network is unreachable";
constexpr std::uint64_t kT = 1'700'000'000'000;

std::string first_line(std::string_view target) {
  return "failed to send discovery datagram to " + std::string(target) + ": " +
         std::string(kUnreachable);
}

TEST(SendFailureLog, ARepeatedFailureIsWrittenOnceThenOnceAMinuteWithItsCountThenItsEndOnce) {
  SendFailureLog log;
  EXPECT_EQ(log.failed(kLimited, kUnreachable, kT), first_line(kLimited));
  // An announcement every 2.5 s: the rest of the minute is quiet.
  std::uint64_t at = kT;
  for (int i = 1; i < 24; ++i) {
    at += 2'500;
    EXPECT_EQ(log.failed(kLimited, kUnreachable, at), std::nullopt) << at - kT;
  }
  at += 2'500;  // kT + 60 s
  EXPECT_EQ(log.failed(kLimited, kUnreachable, at),
            first_line(kLimited) + " (24 failure(s) since the last line)");
  // The next minute counts from that line; the latest error is the one named.
  EXPECT_EQ(log.failed(kLimited, kUnreachable, at + 30'000), std::nullopt);
  EXPECT_EQ(log.failed(kLimited, "No such device", at + 59'999), std::nullopt);
  EXPECT_EQ(log.failed(kLimited, "No such device", at + 60'000),
            "failed to send discovery datagram to 255.255.255.255:38217: No such device "
            "(3 failure(s) since the last line)");
  EXPECT_EQ(log.failures(kLimited), 28U);

  EXPECT_EQ(log.sent(kLimited),
            "network is back: discovery datagrams to 255.255.255.255:38217 are sent again after "
            "28 failure(s)");
  EXPECT_EQ(log.sent(kLimited), std::nullopt);
  EXPECT_EQ(log.failures(kLimited), 0U);
  EXPECT_FALSE(log.any_streak());
  // A new streak is written at once again.
  EXPECT_EQ(log.failed(kLimited, kUnreachable, at + 61'000), first_line(kLimited));
}

TEST(SendFailureLog, EachTargetHasItsOwnStreak) {
  SendFailureLog log;
  // The subnet's broadcast is refused each period while the limited one goes out: one line,
  // not two each period.
  EXPECT_EQ(log.sent(kLimited), std::nullopt);
  EXPECT_EQ(log.failed(kSubnet, kUnreachable, kT), first_line(kSubnet));
  for (std::uint64_t period = 1; period <= 10; ++period) {
    EXPECT_EQ(log.sent(kLimited), std::nullopt);
    EXPECT_EQ(log.failed(kSubnet, kUnreachable, kT + period * 2'500), std::nullopt);
  }
  EXPECT_EQ(log.failed(kLimited, kUnreachable, kT + 30'000), first_line(kLimited));
  EXPECT_EQ(log.failures(kSubnet), 11U);
  EXPECT_EQ(log.failures(kLimited), 1U);
  EXPECT_TRUE(log.sent(kLimited).has_value());
  EXPECT_EQ(log.failures(kSubnet), 11U);
}

TEST(SendFailureLog, TargetsBeyondTheTrackedOnesShareOneStreakThatNeverEnds) {
  SendFailureLog log;
  const auto target = [](std::size_t i) { return "10.0.0." + std::to_string(i) + ":5000"; };
  for (std::size_t i = 0; i < SendFailureLog::kTrackedTargets; ++i) {
    EXPECT_TRUE(log.failed(target(i), kUnreachable, kT).has_value()) << i;
  }
  // Strangers' addresses beyond the table: one line for all of them within the minute.
  EXPECT_EQ(log.failed(target(100), kUnreachable, kT), first_line(target(100)));
  for (std::size_t i = 101; i < 200; ++i) {
    EXPECT_EQ(log.failed(target(i), kUnreachable, kT + i), std::nullopt) << i;
  }
  EXPECT_EQ(log.failed(target(200), kUnreachable, kT + 60'000),
            first_line(target(200)) + " (100 failure(s) since the last line)");
  EXPECT_EQ(log.sent(target(150)), std::nullopt);
  EXPECT_EQ(log.failed(target(201), kUnreachable, kT + 60'001), std::nullopt);
  // A tracked target that works again makes room for the next one.
  EXPECT_TRUE(log.sent(target(0)).has_value());
  EXPECT_EQ(log.failed(target(300), kUnreachable, kT + 60'002), first_line(target(300)));
  EXPECT_EQ(log.failures(target(300)), 1U);
}

TEST(SendFailureLog, AClockThatStepsBackKeepsTheMinuteOpen) {
  SendFailureLog log;
  ASSERT_TRUE(log.failed(kLimited, kUnreachable, kT).has_value());
  EXPECT_EQ(log.failed(kLimited, kUnreachable, kT - 3'600'000), std::nullopt);
  EXPECT_EQ(log.failed(kLimited, kUnreachable, kT + 60'000),
            first_line(kLimited) + " (2 failure(s) since the last line)");
}

}  // namespace
}  // namespace voxt::discovery_runtime
