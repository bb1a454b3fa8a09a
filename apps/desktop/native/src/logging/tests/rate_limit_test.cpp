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

// A loop that sleeps until its next deadline learns when the summary falls due.
TEST(LogRateLimiter, TheSummaryFallsDueWhenItsWindowEnds) {
  LogRateLimiter limiter(1000, 2);
  EXPECT_EQ(limiter.summary_due_at(), std::nullopt);
  EXPECT_TRUE(limiter.admit(100));
  EXPECT_TRUE(limiter.admit(150));
  EXPECT_EQ(limiter.summary_due_at(), std::nullopt) << "whatever passed needs no summary";
  EXPECT_FALSE(limiter.admit(200));
  EXPECT_EQ(limiter.summary_due_at(), 1100u);
  EXPECT_EQ(limiter.take_suppressed(1099), 0u);
  EXPECT_EQ(limiter.take_suppressed(1100), 1u);
  EXPECT_EQ(limiter.summary_due_at(), std::nullopt);

  // A window that ended with refusals no one has taken yet: the summary is already due.
  EXPECT_TRUE(limiter.admit(5000));
  EXPECT_TRUE(limiter.admit(5001));
  EXPECT_FALSE(limiter.admit(5002));
  EXPECT_TRUE(limiter.admit(7000));
  EXPECT_EQ(limiter.summary_due_at(), 0u);
  EXPECT_EQ(limiter.take_suppressed(7001), 1u);
  EXPECT_EQ(limiter.summary_due_at(), std::nullopt);
}

TEST(LogRateLimiter, AClockGoingBackwardsDoesNotReopenTheWindow) {
  LogRateLimiter limiter(1000);
  EXPECT_TRUE(limiter.admit(10'000));
  EXPECT_FALSE(limiter.admit(5));
  EXPECT_EQ(limiter.take_suppressed(6), 0u);
}

}  // namespace
}  // namespace voxt::logging
