// How far apart the sender's clock and the output's run, read from the low-latency buffer's
// own level. No thread or clock: times are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace voxt::playback {

// Over a window of about a second, the slope of the level (a least-squares line through the
// levels seen at arrivals) plus the speed correction played meanwhile is the speed at which
// the level would have stood still: how much faster the sender's audio comes than the output
// takes it. Each window's reading moves the estimate part of the way.
//
// An integral of the level's error finds the same figure, but only as fast as that error
// builds up, and it learns from wherever the level happens to stand: after a start or a refill
// the level sits above its target for a while, the integral takes that for a fast sender, and
// against an output 2,000 ppm fast (a test server asked for audio that much faster than the
// sender sent it) it never caught up before the buffer ran dry. The slope does not care where
// the level stands, only how it moves.
class ClockDriftEstimator {
 public:
  struct Settings {
    std::uint32_t window_ms = 1'000;
    double weight = 0.3;          // of each window's reading, after the first
    double max_ppm = 10'000.0;    // readings beyond it are clamped (a jump the caller missed)
    std::size_t min_levels = 20;  // a window with fewer levels is not read
  };

  ClockDriftEstimator() : ClockDriftEstimator(Settings{}) {}
  explicit ClockDriftEstimator(Settings settings) : settings_(settings) {}

  // The level (ms of audio) seen at an arrival at `at_us` (µs, any epoch).
  void add_level(std::int64_t at_us, double level_ms);
  // `ms` of output were played at `correction_ppm` (positive: faster).
  void add_output(double ms, double correction_ppm);
  // The level jumped (a refill, a discard, a dry spell): levels on both sides of the jump would
  // read as speed, so the window starts afresh.
  void break_window() { window_.reset(); }

  // None until a window has been read; kept across break_window().
  std::optional<double> drift_ppm() const { return drift_ppm_; }

 private:
  struct Window {
    std::int64_t start_us = 0;
    std::size_t count = 0;
    // Sums for the least-squares line: t in seconds since start_us, levels in ms.
    double sum_t = 0.0;
    double sum_tt = 0.0;
    double sum_level = 0.0;
    double sum_t_level = 0.0;
    double output_ms = 0.0;
    double correction_ms = 0.0;  // ∑ correction × played ms
  };
  void read(const Window& window);

  Settings settings_;
  std::optional<Window> window_;
  std::optional<double> drift_ppm_;
};

}  // namespace voxt::playback
