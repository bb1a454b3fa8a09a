// The block every phone sends (the native program, the phone role's capture and the browser
// phone alike): 10 ms of 48 kHz mono signed 16-bit little-endian PCM, one block per audio frame.
// The desktop plays other rates and channel counts too (see audio_frame.hpp); these are what
// our own senders write and what the receiver's batching is sized for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxt::audio {

inline constexpr std::uint32_t kBlockSampleRate = 48'000;
inline constexpr std::uint16_t kBlockChannels = 1;
inline constexpr std::uint32_t kBlockMs = 10;
// Sample frames per block: 480.
inline constexpr std::uint16_t kBlockFrames = kBlockSampleRate / 1000 * kBlockMs;
// Payload bytes per block: 960.
inline constexpr std::size_t kBlockBytes = std::size_t{kBlockFrames} * kBlockChannels * 2;

}  // namespace voxt::audio
