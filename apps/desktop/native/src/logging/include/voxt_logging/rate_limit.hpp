// Keeps lines that a peer or a loop can repeat down to a few a second: the first `burst`
// events of each interval are logged in full, the others are counted and summed up in one
// line once the interval is over. Pure: time comes in as `now_ms`.
#pragma once

#include <cstdint>
#include <optional>

namespace voxt::logging {

class LogRateLimiter {
 public:
  explicit LogRateLimiter(std::uint64_t interval_ms = 1000, std::uint64_t burst = 1)
      : interval_ms_(interval_ms), burst_(burst) {}

  // Whether this event is logged in full. Events refused here are counted.
  bool admit(std::uint64_t now_ms);
  // The events refused in intervals that are over, once: the caller writes its summary line
  // when this is above zero. Call it every step, before `admit`, so a summary precedes the
  // next full line.
  std::uint64_t take_suppressed(std::uint64_t now_ms);
  // When a summary will be due (the end of the interval that refused events), in the caller's
  // clock; nullopt while there is nothing to sum up. A loop that sleeps until its next deadline
  // wakes then, so that the count is written even when no further event comes.
  std::optional<std::uint64_t> summary_due_at() const;

 private:
  bool window_over(std::uint64_t now_ms) const;

  std::uint64_t interval_ms_;
  std::uint64_t burst_;
  std::optional<std::uint64_t> window_start_ms_;
  std::uint64_t admitted_in_window_ = 0;
  std::uint64_t suppressed_in_window_ = 0;
  std::uint64_t suppressed_to_report_ = 0;
};

}  // namespace voxt::logging
