/*
 * Lets one event through per interval and counts those in between. That count is handed over once,
 * with the next event let through or by take_overdue if none comes.
 */
#include "voxt_video_runtime/log_rate.hpp"

#include <utility>

namespace voxt::video {

LogRate::Decision LogRate::note(Clock::time_point now) {
  if (!started_ || now - window_start_ >= interval_) {
    const std::uint64_t earlier = std::exchange(suppressed_, 0);
    window_start_ = now;
    started_ = true;
    return {true, earlier};
  }
  ++suppressed_;
  return {false, 0};
}

std::uint64_t LogRate::take_overdue(Clock::time_point now) {
  if (!started_ || suppressed_ == 0 || now - window_start_ < interval_) {
    return 0;
  }
  return std::exchange(suppressed_, 0);
}

}  // namespace voxt::video
