// Spectrum telemetry drawn by the page's level meter: 28 log-spaced band levels between 80 Hz
// and min(rate / 2, 8 kHz) from a Hann-windowed DFT of the last 512 mono samples, plus the
// dominant frequency. Pure: time is the sender's frame timestamp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace voxt::audio {

inline constexpr std::size_t kSpectrumBandCount = 28;
inline constexpr std::size_t kSpectrumWindowSamples = 512;
inline constexpr std::uint64_t kSpectrumRefreshIntervalMs = 80;

struct SpectrumResult {
  std::array<float, kSpectrumBandCount> bands{};
  float dominant_frequency_hz = 0.0F;
};

// Holds the window and twiddle tables for the last analysed length, so a refresh at a steady
// frame size neither allocates nor calls trigonometric functions per bin.
class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer();

  // Analyses the last min(mono count, 512) mono samples of an interleaved PCM16 payload.
  // A zero rate or fewer than 32 mono samples give all-zero bands and no dominant frequency.
  SpectrumResult analyze(std::span<const std::uint8_t> payload, std::uint32_t sample_rate,
                         std::uint16_t channels);

  // Number of DFT bins the last analyze call evaluated (those between 80 Hz and the top).
  std::size_t last_bins_analyzed() const { return last_bins_analyzed_; }

 private:
  void prepare_tables(std::size_t length);

  std::size_t table_length_ = 0;
  std::vector<double> window_;
  std::vector<double> cosines_;  // cos(2*pi*m/K) for m in [0, K)
  std::vector<double> sines_;
  std::vector<double> mono_;
  std::size_t last_bins_analyzed_ = 0;
};

// The 80 ms throttle in sender time: refresh when nothing was analysed yet (0) or when the
// frame is at least 80 ms newer than the last analysed one.
bool spectrum_refresh_due(std::uint64_t last_refresh_ms, std::uint64_t frame_timestamp_ms);

}  // namespace voxt::audio
