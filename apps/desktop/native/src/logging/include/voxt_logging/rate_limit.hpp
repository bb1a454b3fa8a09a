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
  // From when (in `now_ms`'s clock) `take_suppressed` has a count to give: the end of the
  // window that holds refused events, or 0 (already) when a count is waiting; nullopt when
  // nothing was refused. A loop that sleeps until its next deadline includes this one, so a
  // summary is written when its interval ends, not whenever the next event comes.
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
