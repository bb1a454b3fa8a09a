/*
 * Finds the peak of 16-bit samples or of their serialized bytes, and writes samples as such bytes;
 * both peaks keep the largest magnitude as an int and share one scaling step, so equal samples
 * give equal floats.
 */
#include "voxt_media_format/pcm16.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "voxt_media_format/little_endian.hpp"

namespace voxt::audio {

namespace {

float full_scale_share(int largest) {
  return std::min(static_cast<float>(largest) / 32767.0F, 1.0F);
}

}  // namespace

float peak_level(std::span<const std::int16_t> samples) {
  int largest = 0;
  for (const auto sample : samples) {
    // Taken as an int because the magnitude of -32768 does not fit a signed 16-bit value.
    largest = std::max(largest, std::abs(static_cast<int>(sample)));
  }
  return full_scale_share(largest);
}

float measured_peak_level(std::span<const std::uint8_t> payload, std::uint16_t channels) {
  const std::size_t frame_bytes = 2 * std::size_t{std::max<std::uint16_t>(channels, 1)};
  // Integer division drops the partial frame: 6 bytes of stereo, at 4 bytes per frame, leave 4
  // usable.
  const std::size_t usable = payload.size() / frame_bytes * frame_bytes;
  int largest = 0;
  for (std::size_t i = 0; i < usable; i += 2) {
    const auto sample = static_cast<std::int16_t>(media_format::get_le<std::uint16_t>(&payload[i]));
    largest = std::max(largest, std::abs(static_cast<int>(sample)));
  }
  return full_scale_share(largest);
}

void write_pcm16le(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  assert(out.size() == 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    media_format::put_le(&out[2 * i], static_cast<std::uint16_t>(samples[i]));
  }
}

}  // namespace voxt::audio
