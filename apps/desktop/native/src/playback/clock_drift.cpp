#include "voxt_playback/clock_drift.hpp"

#include <algorithm>

namespace voxt::playback {

void ClockDriftEstimator::add_level(std::int64_t at_us, double level_ms) {
  if (window_ && at_us - window_->start_us >= std::int64_t{settings_.window_ms} * 1000) {
    read(*window_);
    window_.reset();
  }
  if (!window_) {
    window_ = Window{.start_us = at_us};
  }
  Window& window = *window_;
  const double t = static_cast<double>(at_us - window.start_us) / 1e6;
  ++window.count;
  window.sum_t += t;
  window.sum_tt += t * t;
  window.sum_level += level_ms;
  window.sum_t_level += t * level_ms;
}

void ClockDriftEstimator::add_output(double ms, double correction_ppm) {
  if (window_) {
    window_->output_ms += ms;
    window_->correction_ms += correction_ppm * ms;
  }
}

void ClockDriftEstimator::read(const Window& window) {
  const auto n = static_cast<double>(window.count);
  const double spread = n * window.sum_tt - window.sum_t * window.sum_t;
  if (window.count < settings_.min_levels || spread <= 0.0 || window.output_ms <= 0.0) {
    return;
  }
  // ms of level per second of time; 1 ms/s is 1,000 ppm.
  const double slope = (n * window.sum_t_level - window.sum_t * window.sum_level) / spread;
  const double reading = std::clamp(window.correction_ms / window.output_ms + slope * 1000.0,
                                    -settings_.max_ppm, settings_.max_ppm);
  drift_ppm_ = drift_ppm_ ? *drift_ppm_ + settings_.weight * (reading - *drift_ppm_) : reading;
}

}  // namespace voxt::playback
