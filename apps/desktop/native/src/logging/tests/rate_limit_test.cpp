// The limiter is pure: the tests drive it with made-up milliseconds.
#include "voxt_logging/rate_limit.hpp"

#include <gtest/gtest.h>

namespace voxt::logging {
namespace {

TEST(LogRateLimiter, FirstOfEachSecondPassesAndTheRestAreSummedOnceTheSecondIsOver) {
  LogRateLimiter limiter;
  EXPECT_EQ(limiter.take_suppressed(0), 0u);
  EXPECT_TRUE(limiter.admit(1000));
  for (std::uint64_t t = 1001; t < 2000; t += 10) {
    EXPECT_FALSE(limiter.admit(t));
  }
  // Still inside the second: nothing to report yet.
  EXPECT_EQ(limiter.take_suppressed(1999), 0u);
  EXPECT_EQ(limiter.take_suppressed(2000), 100u);
  EXPECT_EQ(limiter.take_suppressed(2500), 0u);  // reported once only
  EXPECT_TRUE(limiter.admit(2600));
  EXPECT_EQ(limiter.take_suppressed(3600), 0u);  // a lone event leaves nothing to sum up
}

TEST(LogRateLimiter, ASummaryIsDueAtTheEndOfTheSecondThatRefusedEvents) {
  LogRateLimiter limiter;
  EXPECT_FALSE(limiter.summary_due_at());
  EXPECT_TRUE(limiter.admit(1000));
  EXPECT_FALSE(limiter.summary_due_at());  // nothing refused: a sleeping loop need not wake
  EXPECT_FALSE(limiter.admit(1200));
  EXPECT_EQ(limiter.summary_due_at(), 2000u);
  EXPECT_EQ(limiter.take_suppressed(2000), 1u);
  EXPECT_FALSE(limiter.summary_due_at());
  EXPECT_TRUE(limiter.admit(2100));
  EXPECT_FALSE(limiter.admit(2200));
  EXPECT_EQ(limiter.summary_due_at(), 3100u);
  // An event that opens the next window before the summary was taken leaves it due at once.
  EXPECT_TRUE(limiter.admit(3200));
  EXPECT_EQ(limiter.summary_due_at(), 3200u);
  EXPECT_EQ(limiter.take_suppressed(3200), 1u);
}

TEST(LogRateLimiter, ASummaryNotYetTakenSurvivesTheNextWindow) {
  // A caller that only looks when the next event comes still gets the earlier count, and
  // the new window's own count is kept apart until that window is over.
  LogRateLimiter limiter;
  EXPECT_TRUE(limiter.admit(0));
  EXPECT_FALSE(limiter.admit(10));
  EXPECT_FALSE(limiter.admit(20));
  EXPECT_TRUE(limiter.admit(5000));
  EXPECT_FALSE(limiter.admit(5001));
  EXPECT_EQ(limiter.take_suppressed(5002), 2u);
  EXPECT_EQ(limiter.take_suppressed(6000), 1u);
}

TEST(LogRateLimiter, ABurstPassesWholeBeforeCountingStarts) {
  LogRateLimiter limiter(1000, 3);
  for (std::uint64_t t = 0; t < 3; ++t) {
    EXPECT_TRUE(limiter.admit(100 + t));
  }
  EXPECT_FALSE(limiter.admit(200));
  EXPECT_FALSE(limiter.admit(1099));
  EXPECT_EQ(limiter.take_suppressed(1100), 2u);
  for (std::uint64_t t = 0; t < 3; ++t) {
    EXPECT_TRUE(limiter.admit(1200 + t));  // a fresh window, a fresh burst
  }
}

TEST(LogRateLimiter, AClockGoingBackwardsDoesNotReopenTheWindow) {
  LogRateLimiter limiter(1000);
  EXPECT_TRUE(limiter.admit(10'000));
  EXPECT_FALSE(limiter.admit(5));
  EXPECT_EQ(limiter.take_suppressed(6), 0u);
}

}  // namespace
}  // namespace voxt::logging
