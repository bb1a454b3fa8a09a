/*
 * Averages the frame rate over a sliding window: stamps 0, 40 and 80 give 2 * 1000 / 80 = 25.
 */
#include "voxt_video_runtime/frame_rate.hpp"

namespace voxt::video {

float FrameRateWindow::add(std::uint64_t timestamp_ms) {
  // A clock that steps back restarts the window; the unsigned subtraction below could otherwise
  // wrap.
  if (!timestamps_.empty() && timestamp_ms < timestamps_.back()) {
    timestamps_.clear();
  }
  timestamps_.push_back(timestamp_ms);
  while (timestamp_ms - timestamps_.front() > kFrameRateWindowMs) {
    timestamps_.pop_front();
  }
  const std::uint64_t oldest = timestamps_.front();
  const std::uint64_t newest = timestamps_.back();
  if (timestamps_.size() < 2 || newest <= oldest) {
    return 0.0F;
  }
  return static_cast<float>(timestamps_.size() - 1) * 1000.0F / static_cast<float>(newest - oldest);
}

}  // namespace voxt::video
