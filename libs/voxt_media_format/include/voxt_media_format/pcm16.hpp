// Signed 16-bit PCM, the audio frames' only codec: its peak level and its little-endian bytes.
// The sender measures the peak it writes into the frame header and the receiver measures the
// payload it got, with the same arithmetic, so both ends report the same level for a block.
#pragma once

#include <cstdint>
#include <span>

namespace voxt::audio {

// Largest absolute sample divided by 32767 and capped at 1 (so -32768 is 1); 0 when empty.
float peak_level(std::span<const std::int16_t> samples);

// The same over the whole sample frames of an interleaved little-endian payload (a partial frame
// at the end is left out); 0 for an empty payload. Zero channels count as one.
float measured_peak_level(std::span<const std::uint8_t> payload, std::uint16_t channels);

// Writes `samples` as little-endian bytes; `out` holds exactly two bytes per sample.
void write_pcm16le(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);

}  // namespace voxt::audio
