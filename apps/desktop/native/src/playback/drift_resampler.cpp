/*
 * Resamples buffered mono audio by sliding a four-sample window over the input and interpolating
 * at a fractional position inside it. render primes the window, then alternates between producing
 * a sample and advancing the input; window and position carry over between calls, so consecutive
 * blocks join without a seam.
 */
#include "voxt_playback/drift_resampler.hpp"

#include <algorithm>

namespace voxt::playback {
namespace {

// At t = 0 this yields p[1] and at t = 1 p[2], so the curve stays continuous when the window moves
// on.
float catmull_rom(const std::array<float, 4>& p, float t) {
  const float a = -0.5F * p[0] + 1.5F * p[1] - 1.5F * p[2] + 0.5F * p[3];
  const float b = p[0] - 2.5F * p[1] + 2.0F * p[2] - 0.5F * p[3];
  const float c = -0.5F * p[0] + 0.5F * p[2];
  return ((a * t + b) * t + c) * t + p[1];
}

}  // namespace

std::expected<DriftResampler, std::string> DriftResampler::create(std::uint32_t input_rate,
                                                                  std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) {
    return std::unexpected("resampler: a rate of 0 Hz");
  }
  return DriftResampler(input_rate, output_rate);
}

bool DriftResampler::advance(SampleRingBuffer& buffer) {
  // Nothing changes on an empty buffer, so callers may lower position_ only after a true result.
  if (buffer.empty()) {
    return false;
  }
  std::shift_left(window_.begin(), window_.end(), 1);
  window_.back() = buffer.pop();
  filled_ = std::min<std::size_t>(filled_ + 1, window_.size());
  return true;
}

std::size_t DriftResampler::render(SampleRingBuffer& buffer, std::span<float> out,
                                   double correction_ppm) {
  const double step =
      static_cast<double>(input_rate_) / output_rate_ * (1.0 + correction_ppm * 1e-6);
  // A fresh window starts with the first sample repeated behind it, so the stream begins on
  // its first sample instead of ramping up from silence.
  while (filled_ < 3) {
    // Priming takes two input samples; if just one is there, filled_ stays at 2 and a later call
    // continues from it.
    if (buffer.empty()) {
      std::ranges::fill(out, 0.0F);
      return out.size();
    }
    const bool first = filled_ == 0;
    advance(buffer);
    if (first) {
      window_.fill(window_.back());
      filled_ = 2;
    }
  }
  // A render that ran dry left the window short of its position: catch up first.
  while (position_ >= 1.0) {
    if (!advance(buffer)) {
      std::ranges::fill(out, 0.0F);
      return out.size();
    }
    position_ -= 1.0;
  }
  std::size_t produced = 0;
  for (; produced < out.size(); ++produced) {
    out[produced] = catmull_rom(window_, static_cast<float>(position_));
    position_ += step;
    while (position_ >= 1.0 && advance(buffer)) {
      position_ -= 1.0;
    }
    // The sample just written is valid, but break skips the loop's increment, so it is counted
    // here. position_ stays at 1 or more, which tells the next call how much input it still owes.
    if (position_ >= 1.0) {
      ++produced;
      break;
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end(), 0.0F);
  return out.size() - produced;
}

void DriftResampler::reset() {
  window_.fill(0.0F);
  position_ = 0.0;
  filled_ = 0;
}

}  // namespace voxt::playback
