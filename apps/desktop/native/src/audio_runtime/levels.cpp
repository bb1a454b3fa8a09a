/*
 * Stateless level arithmetic; the playback gain goes through the percent clamp itself, so callers
 * may pass an unclamped value.
 */
#include "voxt_audio_runtime/levels.hpp"

#include <algorithm>
#include <cmath>

namespace voxt::audio {

float combined_peak_level(float header_peak, float measured_peak) {
  return std::fmax(header_peak, measured_peak);
}

std::uint16_t clamp_input_gain_percent(std::uint16_t percent) {
  return std::clamp(percent, kMinInputGainPercent, kMaxInputGainPercent);
}

float playback_gain(std::uint16_t input_gain_percent) {
  // 150 gives 2.4; 50 is first raised to 100 and gives 1.6.
  return static_cast<float>(clamp_input_gain_percent(input_gain_percent)) / 100.0F * 1.6F;
}

}  // namespace voxt::audio
