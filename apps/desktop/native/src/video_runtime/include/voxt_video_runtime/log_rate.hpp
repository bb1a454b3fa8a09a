// One log line per interval for events a peer can repeat at will: the first event of each
// interval is told in full, the rest are counted and summed up when the next interval begins.
#pragma once

#include <chrono>
#include <cstdint>

namespace voxt::video {

class LogRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRate(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  struct Decision {
    bool log_this = false;         // tell this event in full
    std::uint64_t suppressed = 0;  // events of the interval before that were not told
  };
  Decision note(Clock::time_point now);
  // Events not told yet, once their interval is over (0 otherwise); they are then forgotten.
  std::uint64_t take_overdue(Clock::time_point now);

 private:
  Clock::duration interval_;
  Clock::time_point window_start_{};
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
};

}  // namespace voxt::video
