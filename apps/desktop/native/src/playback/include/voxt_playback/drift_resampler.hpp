// Plays buffered mono audio at a speed that can change by small amounts from one output block
// to the next, so the low-latency mode follows the sender's clock without dropping or
// repeating audio. No thread, device or clock.
//
// A four-point cubic (Catmull-Rom) interpolator of our own. Speexdsp's resampler was tried
// first: it crashed inside its filter-length update when the ratio crossed 1 back and forth,
// which is exactly what following a clock does, and its filter delays the audio by 0.7 ms
// where this one delays it by two samples. Near a ratio of 1, for voice, the cubic's error is
// far below what anyone hears (see the tone tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "voxt_playback/sample_ring_buffer.hpp"

namespace voxt::playback {

class DriftResampler {
 public:
  static std::expected<DriftResampler, std::string> create(std::uint32_t input_rate,
                                                           std::uint32_t output_rate);

  // Fills `out` from `buffer`, consuming input at (1 + correction_ppm·10⁻⁶) × input_rate per
  // output second. Returns how many output samples it could not fill (the buffer ran dry);
  // those are zero.
  std::size_t render(SampleRingBuffer& buffer, std::span<float> out, double correction_ppm);
  // Forgets the history (a new stream, or a gap): the next sample starts clean.
  void reset();

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }

 private:
  DriftResampler(std::uint32_t input_rate, std::uint32_t output_rate)
      : input_rate_(input_rate), output_rate_(output_rate) {}
  // Moves the window of four input samples on by one; false when the buffer is empty.
  bool advance(SampleRingBuffer& buffer);

  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  // The last four input samples (oldest first); output is interpolated between the middle two
  // at `position_` (0..1).
  std::array<float, 4> window_{};
  double position_ = 0.0;
  std::size_t filled_ = 0;  // input samples taken into the window since the last reset (≤ 4)
};

}  // namespace voxt::playback
