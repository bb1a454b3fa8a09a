/*
 * Lets a burst of events through in each time window and counts the refused ones for a later
 * summary. admit() opens windows and counts, while take_suppressed() hands over and clears the
 * counts of finished windows.
 */
#include "voxt_logging/rate_limit.hpp"

#include <utility>

namespace voxt::logging {

bool LogRateLimiter::window_over(std::uint64_t now_ms) const {
  // A clock that seems to run backwards keeps the window open rather than flooding.
  return !window_start_ms_ ||
         (now_ms >= *window_start_ms_ && now_ms - *window_start_ms_ >= interval_ms_);
}

bool LogRateLimiter::admit(std::uint64_t now_ms) {
  if (window_over(now_ms)) {
    // Added, not assigned, so an earlier count that nobody has taken survives.
    suppressed_to_report_ += std::exchange(suppressed_in_window_, 0);
    window_start_ms_ = now_ms;
    admitted_in_window_ = 1;
    return true;
  }
  if (admitted_in_window_ < burst_) {
    ++admitted_in_window_;
    return true;
  }
  ++suppressed_in_window_;
  return false;
}

std::uint64_t LogRateLimiter::take_suppressed(std::uint64_t now_ms) {
  if (window_start_ms_ && window_over(now_ms)) {
    suppressed_to_report_ += std::exchange(suppressed_in_window_, 0);
  }
  return std::exchange(suppressed_to_report_, 0);
}

std::optional<std::uint64_t> LogRateLimiter::summary_due_at() const {
  if (suppressed_to_report_ > 0) {
    return 0;  // already
  }
  if (suppressed_in_window_ > 0 && window_start_ms_) {
    // A window opened at 100 with a 1000 ms interval falls due at 1100, just when window_over
    // turns true.
    return *window_start_ms_ + interval_ms_;
  }
  return std::nullopt;
}

}  // namespace voxt::logging
