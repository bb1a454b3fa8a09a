// Frames per second over the last second of the sender's frame timestamps. A timestamp that
// goes backwards (a sender restarting its clock) starts the window afresh.
#pragma once

#include <cstdint>
#include <deque>

namespace voxt::video {

inline constexpr std::uint64_t kFrameRateWindowMs = 1000;

class FrameRateWindow {
 public:
  // Adds one frame's timestamp and returns the rate over the window.
  float add(std::uint64_t timestamp_ms);
  void clear() { timestamps_.clear(); }
  std::size_t size() const { return timestamps_.size(); }

 private:
  std::deque<std::uint64_t> timestamps_;
};

}  // namespace voxt::video
