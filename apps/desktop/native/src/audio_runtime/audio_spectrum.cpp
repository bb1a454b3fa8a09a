/*
 * Works out a coarse, log-spaced spectrum and the strongest frequency from one block of
 * interleaved 16-bit samples. The newest frames are mixed down to windowed mono, a direct Fourier
 * sum is taken for the bins between 80 and 8000 Hz, and the magnitudes are folded into band levels
 * from 0 to 1. The tables and the mono buffer stay in the analyzer between calls, so two threads
 * must not use one analyzer at the same time.
 */
#include "voxt_audio_runtime/audio_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voxt::audio {

namespace {

constexpr std::size_t kMinimumMonoSamples = 32;
constexpr double kLowestFrequencyHz = 80.0;
constexpr double kHighestFrequencyHz = 8000.0;
constexpr double kFloatEpsilon = 1.1920929e-7;

// Joins a low and a high byte into a signed sample: FF FF gives -1, 00 80 gives -32768. The index
// is not checked, so the caller keeps it inside the payload.
std::int16_t sample_at(std::span<const std::uint8_t> payload, std::size_t index) {
  const auto low = static_cast<unsigned>(payload[2 * index]);
  const auto high = static_cast<unsigned>(payload[2 * index + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer() {
  window_.reserve(kSpectrumWindowSamples);
  cosines_.reserve(kSpectrumWindowSamples);
  sines_.reserve(kSpectrumWindowSamples);
  mono_.reserve(kSpectrumWindowSamples);
}

// Needs a length of at least 2, because the window divides by length - 1; analyze turns away
// blocks below 32 frames first.
void SpectrumAnalyzer::prepare_tables(std::size_t length) {
  if (length == table_length_) {
    return;
  }
  table_length_ = length;
  window_.resize(length);
  cosines_.resize(length);
  sines_.resize(length);
  const double k_minus_one = static_cast<double>(length - 1);
  for (std::size_t n = 0; n < length; ++n) {
    const double position = static_cast<double>(n);
    window_[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * position / k_minus_one);
    const double angle = 2.0 * std::numbers::pi * position / static_cast<double>(length);
    cosines_[n] = std::cos(angle);
    sines_[n] = std::sin(angle);
  }
}

SpectrumResult SpectrumAnalyzer::analyze(std::span<const std::uint8_t> payload,
                                         std::uint32_t sample_rate, std::uint16_t channels) {
  SpectrumResult result;
  last_bins_analyzed_ = 0;
  const std::size_t channel_count = std::max<std::uint16_t>(channels, 1);
  // The division leaves out an incomplete last frame: 130 bytes of stereo are 32 frames, and 2
  // bytes go unread.
  const std::size_t frame_count = payload.size() / (2 * channel_count);
  const std::size_t length = std::min(frame_count, kSpectrumWindowSamples);
  if (sample_rate == 0 || length < kMinimumMonoSamples) {
    return result;
  }

  // Mix the newest `length` frames down to windowed mono.
  prepare_tables(length);
  mono_.resize(length);
  const std::size_t first_frame = frame_count - length;
  for (std::size_t n = 0; n < length; ++n) {
    const std::size_t base = (first_frame + n) * channel_count;
    double sum = 0.0;
    for (std::size_t c = 0; c < channel_count; ++c) {
      sum += static_cast<double>(sample_at(payload, base + c)) / 32767.0;
    }
    mono_[n] = window_[n] * (sum / static_cast<double>(channel_count));
  }

  const double rate = static_cast<double>(sample_rate);
  const double top = std::min(rate / 2.0, kHighestFrequencyHz);
  // At a rate below 160 Hz, top falls under 80 and the logarithm turns negative; the floor keeps
  // the divisor below positive.
  const double log_span = std::max(std::log(top / kLowestFrequencyHz), kFloatEpsilon);
  const double k_length = static_cast<double>(length);
  double strongest = 0.0;  // silence leaves the dominant frequency at 0
  // Bins lie rate / length apart: 32 frames at 48000 Hz give 1500 Hz steps, so bins 1 to 5 count
  // and bin 6 (9000 Hz) is past the top.
  for (std::size_t bin = 1; bin < length / 2; ++bin) {
    const double frequency = rate * static_cast<double>(bin) / k_length;
    if (frequency < kLowestFrequencyHz || frequency > top) {
      continue;
    }
    ++last_bins_analyzed_;
    double re = 0.0;
    double im = 0.0;
    std::size_t phase = 0;  // bin * n mod K, so the tables stand in for cos/sin
    for (std::size_t n = 0; n < length; ++n) {
      re += mono_[n] * cosines_[phase];
      im -= mono_[n] * sines_[phase];
      phase += bin;
      // One subtraction is enough, since phase and bin are both below length: with length 32 and
      // bin 5, 30 + 5 wraps to 3.
      if (phase >= length) {
        phase -= length;
      }
    }
    // The window halves the amplitude and the sum halves it again, so the factor 4 brings a
    // full-scale tone on a bin's centre back to about 1.
    const double magnitude = std::sqrt(re * re + im * im) * 4.0 / k_length;
    // With top at 8000 Hz, 800 Hz lands halfway up the bands. A frequency equal to top would give
    // an index one too high, hence the min.
    const auto band = std::min<std::size_t>(
        static_cast<std::size_t>(std::floor(std::log(frequency / kLowestFrequencyHz) / log_span *
                                            static_cast<double>(kSpectrumBandCount))),
        kSpectrumBandCount - 1);
    // Maps -72 dB to 0 and -12 dB to 1, so -42 dB gives 0.5. The 1e-6 floor keeps log10 away from
    // zero on silence.
    const double level =
        std::clamp((20.0 * std::log10(std::max(magnitude, 1e-6)) + 72.0) / 60.0, 0.0, 1.0);
    result.bands[band] = std::max(result.bands[band], static_cast<float>(level));
    if (magnitude > strongest) {
      strongest = magnitude;
      result.dominant_frequency_hz = static_cast<float>(frequency);
    }
  }
  return result;
}

// A last refresh of 0 means none yet. A timestamp at or before the last refresh counts as no time
// elapsed, where a plain unsigned subtraction would wrap to a huge value.
bool spectrum_refresh_due(std::uint64_t last_refresh_ms, std::uint64_t frame_timestamp_ms) {
  if (last_refresh_ms == 0) {
    return true;
  }
  const std::uint64_t elapsed =
      frame_timestamp_ms > last_refresh_ms ? frame_timestamp_ms - last_refresh_ms : 0;
  return elapsed >= kSpectrumRefreshIntervalMs;
}

}  // namespace voxt::audio
