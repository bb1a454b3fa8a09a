// Level arithmetic applied to every delivered frame: the reported peak and the playback gain.
// The peak of a payload itself is measured by voxt_media_format/pcm16.hpp.
#pragma once

#include <cstdint>

namespace voxt::audio {

inline constexpr std::uint16_t kMinInputGainPercent = 100;
inline constexpr std::uint16_t kMaxInputGainPercent = 200;

// The reported peak: the larger of the sender's and the measured one; NaN on one side yields
// the other.
float combined_peak_level(float header_peak, float measured_peak);

std::uint16_t clamp_input_gain_percent(std::uint16_t percent);

// Gain handed to the playback engines: 1.6 at 100 %, 3.2 at 200 %; the phone's microphone
// level is low, so even "no extra gain" boosts it.
float playback_gain(std::uint16_t input_gain_percent);

}  // namespace voxt::audio
