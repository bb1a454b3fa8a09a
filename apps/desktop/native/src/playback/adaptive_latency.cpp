#include "voxt_playback/adaptive_latency.hpp"

#include <algorithm>
#include <cmath>

namespace voxt::playback {

std::uint32_t ArrivalJitter::add(std::uint64_t sender_ms, std::int64_t arrival_us) {
  // A sender whose clock went back by more than the window (a new stream) starts a new one.
  if (!window_.empty() && sender_ms + kWindowMs < window_.back().sender_ms) {
    window_.clear();
  }
  // The two clocks need not share an epoch, so this may be negative or huge; only differences
  // between samples mean anything.
  const std::int64_t transit_us = arrival_us - static_cast<std::int64_t>(sender_ms) * 1000;
  window_.push_back(Sample{sender_ms, transit_us});
  while (window_.size() > kMaxFrames ||
         (window_.size() > 1 && window_.front().sender_ms + kWindowMs < sender_ms)) {
    window_.pop_front();
  }
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(transit_us - earliest_transit_us(), 0, 10'000'000));
}

std::int64_t ArrivalJitter::earliest_transit_us() const {
  return std::ranges::min(window_, {}, &Sample::transit_us).transit_us;
}

std::uint32_t ArrivalJitter::spread_us() {
  if (window_.size() < 2) {
    return 0;
  }
  scratch_.clear();
  for (const Sample& sample : window_) {
    scratch_.push_back(sample.transit_us);
  }
  const std::int64_t lowest = earliest_transit_us();
  // With 301 samples the rank is 300 * 95 / 100 = 285, so the 15 latest are left out; with two it
  // is 0, which makes the spread 0. Partitioning reorders the copy, because add relies on the
  // order of window_ to expire frames.
  const auto rank = static_cast<std::ptrdiff_t>((scratch_.size() - 1) * kPercentile / 100);
  std::ranges::nth_element(scratch_, scratch_.begin() + rank);
  const std::int64_t spread = scratch_[static_cast<std::size_t>(rank)] - lowest;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(spread, 0, 10'000'000));
}

LowLatencyController::LowLatencyController(LowLatencySettings settings)
    : settings_(settings), target_ms_(wanted_ms(0)) {}

double LowLatencyController::wanted_ms(std::uint32_t spread_us) const {
  // The level is read as if the output took its audio sample by sample (what it has taken
  // since its last request is already subtracted): a request finds its whole part in the
  // buffer as long as that level has not reached zero, whatever the request's size. The level
  // swings by one network frame, so half a frame below its mean, just before the next frame,
  // it must still hold the late frames' cover and the margin.
  // Kept to the microsecond: on a jittery road rounding the spread up to whole milliseconds
  // added half a millisecond on average to every click.
  const double wanted = static_cast<double>(spread_us) / 1000.0 + settings_.margin_ms +
                        settings_.frame_period_ms / 2.0;
  return std::min(wanted, static_cast<double>(settings_.max_target_ms));
}

void LowLatencyController::raise_to(double ms) {
  const double capped = std::min(ms, static_cast<double>(settings_.max_target_ms));
  // An equal or lower value must not restart the hold, or steady jitter reports would keep the
  // target from ever shrinking.
  if (capped > target_ms_) {
    target_ms_ = capped;
    since_raise_ms_x1000_ = 0;
  }
}

void LowLatencyController::set_jitter_us(std::uint32_t spread_us) {
  wanted_from_jitter_ms_ = wanted_ms(spread_us);
  raise_to(wanted_from_jitter_ms_);
}

void LowLatencyController::underrun() {
  raise_to(target_ms_ + static_cast<double>(settings_.underrun_step_ms));
  drift_.break_window();
}

ControllerStep LowLatencyController::step(std::size_t buffered, std::size_t output_samples,
                                          std::uint32_t output_rate) {
  ControllerStep result;
  if (output_rate == 0 || settings_.sample_rate == 0) {
    return result;
  }
  const double dt_ms = static_cast<double>(output_samples) * 1000.0 / output_rate;
  since_raise_ms_x1000_ += static_cast<std::uint64_t>(dt_ms * 1000.0);

  // Calm: after a hold, the target comes down slowly towards what the jitter needs.
  const double floor_ms = std::max(wanted_from_jitter_ms_, wanted_ms(0));
  if (since_raise_ms_x1000_ > std::uint64_t{settings_.hold_after_raise_ms} * 1000 &&
      target_ms_ > floor_ms) {
    target_ms_ = std::max(floor_ms, target_ms_ - settings_.shrink_per_second_ms * dt_ms / 1000.0);
  }

  const double level_ms = static_cast<double>(buffered) * 1000.0 / settings_.sample_rate;
  if (level_ms > target_ms_ + settings_.backlog_ms) {
    // A stall's backlog: played out fast it would be heard for seconds; it goes at once.
    result.discard = buffered - std::min(buffered, target_samples());
    smoothed_level_ms_.reset();
    drift_.break_window();
  }

  const double error_ms = smoothed_level_ms_ ? *smoothed_level_ms_ - target_ms_ : 0.0;
  result.correction_ppm = std::clamp(drift_ppm() + settings_.proportional_ppm_per_ms * error_ms,
                                     -settings_.max_correction_ppm, settings_.max_correction_ppm);
  drift_.add_output(dt_ms, result.correction_ppm);
  return result;
}

void LowLatencyController::observe_arrival(std::size_t level, std::size_t frame_samples,
                                           std::int64_t arrival_us) {
  if (settings_.sample_rate == 0) {
    return;
  }
  const double mean_ms = (static_cast<double>(level) - static_cast<double>(frame_samples) / 2.0) *
                         1000.0 / settings_.sample_rate;
  const double alpha = 1.0 / std::max<double>(settings_.smoothing_frames, 1.0);
  smoothed_level_ms_ =
      smoothed_level_ms_ ? *smoothed_level_ms_ + alpha * (mean_ms - *smoothed_level_ms_) : mean_ms;
  drift_.add_level(arrival_us, mean_ms);
}

void LowLatencyController::restart() {
  smoothed_level_ms_.reset();
  drift_.break_window();
}

std::uint32_t LowLatencyController::target_ms() const {
  return static_cast<std::uint32_t>(std::lround(target_ms_));
}

std::size_t LowLatencyController::target_samples() const {
  return static_cast<std::size_t>(target_ms_ * settings_.sample_rate / 1000.0);
}

}  // namespace voxt::playback
