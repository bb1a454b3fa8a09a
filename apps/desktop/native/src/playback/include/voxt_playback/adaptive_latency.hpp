// The low-latency mode's decisions, without threads, devices or clocks: how late frames arrive
// (ArrivalJitter), how much audio the engine therefore keeps (the target) and how fast it plays
// to keep its buffer on that target (LowLatencyController). Time is what the callers give:
// arrival and sender times for the jitter, output samples rendered for the controller.
//
// The default mode's fixed pre-roll (54 ms) is sized for the worst networks; on a clean LAN
// the jitter is a few milliseconds, and holding only what it needs saves most of that. The
// phone's sample clock and ours differ by tens to hundreds of ppm; instead of dropping or
// repeating audio when the buffer drifts, the controller plays a little faster or slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "voxt_playback/clock_drift.hpp"

namespace voxt::playback {

// How late frames arrive: over the frames of the last few seconds of sender time, the spread
// of (arrival time − sender timestamp) from its lowest value to its 95th percentile. A constant
// offset between the two clocks cancels out, and their drift over a window of seconds is a few
// microseconds per hundred ppm. The percentile leaves out the rare frames of a stall: held up
// for a tenth of a second once in a while they would otherwise set the target for seconds,
// and a stall's backlog is the controller's business, not the target's.
class ArrivalJitter {
 public:
  static constexpr std::uint64_t kWindowMs = 3'000;
  static constexpr std::size_t kPercentile = 95;
  // At most this many frames are kept, whatever their timestamps say: a sender that repeats a
  // timestamp would otherwise grow the window without end.
  static constexpr std::size_t kMaxFrames = 400;

  // One frame: its sender timestamp (ms) and when it arrived here (µs, any epoch). Returns how
  // much later than the window's earliest this frame came (µs).
  std::uint32_t add(std::uint64_t sender_ms, std::int64_t arrival_us);
  // 0 until two frames are known.
  std::uint32_t spread_us();
  void reset() { window_.clear(); }

 private:
  struct Sample {
    std::uint64_t sender_ms;
    std::int64_t transit_us;
  };
  // The window must not be empty.
  std::int64_t earliest_transit_us() const;

  std::deque<Sample> window_;
  std::vector<std::int64_t> scratch_;  // kept to spare an allocation per frame
};

struct LowLatencySettings {
  std::uint32_t sample_rate = 48'000;  // of the buffered audio
  std::uint32_t frame_period_ms = 10;  // the network's frame size
  std::uint32_t margin_ms = 2;         // kept on top of the measured jitter
  std::uint32_t max_target_ms = 120;
  // An underrun raises the target at once by this much; calm shrinks it by shrink_per_second.
  std::uint32_t underrun_step_ms = 2;
  std::uint32_t shrink_per_second_ms = 2;
  // Shrinking waits this long after the last raise.
  std::uint32_t hold_after_raise_ms = 2'000;
  // Above target + this, the backlog of a stall is discarded down to the target at once
  // rather than played out fast.
  std::uint32_t backlog_ms = 40;
  // Playback speed correction: the measured clock drift plus this many ppm per millisecond of
  // smoothed error, within the limit.
  double proportional_ppm_per_ms = 400.0;
  double max_correction_ppm = 20'000.0;
  // The level is smoothed over about this many arrivals before it is compared.
  std::uint32_t smoothing_frames = 50;
};

struct ControllerStep {
  // Resampling ratio correction in ppm: positive plays faster (consumes more input per output
  // sample) to bring the buffer down.
  double correction_ppm = 0.0;
  // Samples to discard from the oldest end before rendering (a stall's backlog).
  std::size_t discard = 0;
};

class LowLatencyController {
 public:
  explicit LowLatencyController(LowLatencySettings settings = {});

  // The latest measured jitter: the target follows it up at once and down slowly.
  void set_jitter_us(std::uint32_t spread_us);
  // The buffer ran dry while playing (once per dry spell).
  void underrun();
  // Just after a frame of `frame_samples` arrived the buffer held `level` samples, counting
  // the output since the last callback as already played, and with the frame's lateness added
  // back: the level it would have had on time. A late frame finds the buffer lower by its
  // lateness; held against the target as seen, the buffer would keep the jitter twice, once in
  // the target and once in the average lateness. Measured at arrivals this way the
  // level does not depend on how the two clocks' ticks fall against each other (the
  // callback takes 5 ms at a time, the network brings 10 ms): seen only at callbacks, the
  // buffer seems to jump by half a frame whenever that phase slips, and the controller would
  // chase it. `arrival_us`: when the frame came (any epoch), for the drift's slope.
  void observe_arrival(std::size_t level, std::size_t frame_samples, std::int64_t arrival_us);
  // Before rendering `output_samples` of output: the buffer holds `buffered` samples.
  ControllerStep step(std::size_t buffered, std::size_t output_samples, std::uint32_t output_rate);
  // After a clear or a new stream: the measured drift is kept, the rest starts afresh.
  void restart();

  std::uint32_t target_ms() const;
  std::size_t target_samples() const;
  // How much faster (positive) the sender's clock runs than the output's: the speed at which
  // the buffer holds its level. 0 until measured.
  double drift_ppm() const { return drift_.drift_ppm().value_or(0.0); }

 private:
  double wanted_ms(std::uint32_t spread_us) const;
  void raise_to(double ms);

  LowLatencySettings settings_;
  double target_ms_;
  double wanted_from_jitter_ms_ = 0.0;
  std::uint64_t since_raise_ms_x1000_ = 0;   // output time since the last raise, in µs
  std::optional<double> smoothed_level_ms_;  // the mean level: half a frame below arrival
  ClockDriftEstimator drift_;
};

}  // namespace voxt::playback
