#include "voxt_audio_runtime/levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace voxt::audio {

float measured_peak_level(std::span<const std::uint8_t> payload, std::uint16_t channels) {
  const std::size_t frame_bytes = 2 * std::size_t{std::max<std::uint16_t>(channels, 1)};
  const std::size_t usable = payload.size() / frame_bytes * frame_bytes;
  int largest = 0;
  for (std::size_t i = 0; i < usable; i += 2) {
    const auto bits = static_cast<std::uint16_t>(payload[i] | (payload[i + 1] << 8));
    largest = std::max(largest, std::abs(static_cast<int>(static_cast<std::int16_t>(bits))));
  }
  return std::min(static_cast<float>(largest) / 32767.0F, 1.0F);
}

float combined_peak_level(float header_peak, float measured_peak) {
  return std::fmax(header_peak, measured_peak);
}

std::uint16_t clamp_input_gain_percent(std::uint16_t percent) {
  return std::clamp(percent, kMinInputGainPercent, kMaxInputGainPercent);
}

float playback_gain(std::uint16_t input_gain_percent) {
  return static_cast<float>(clamp_input_gain_percent(input_gain_percent)) / 100.0F * 1.6F;
}

}  // namespace voxt::audio
