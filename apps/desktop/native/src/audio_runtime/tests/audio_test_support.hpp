// Helpers shared by the audio runtime tests: frame bytes, PCM tones and bounded polling of a
// runtime over real loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_protocol/types.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::audio::test {

// The defaults describe a mono 48 kHz frame with an empty payload, so a test sets just the fields
// it is about. Version and codec are fields as well, which lets a test put other values in the
// header.
struct FrameFields {
  std::uint64_t sequence = 1;
  std::uint64_t timestamp_ms = 1000;
  std::vector<std::uint8_t> payload;
  std::uint8_t channels = 1;
  std::uint32_t sample_rate = 48'000;
  float peak_level = 0.0F;
  std::uint8_t version = kAudioFrameVersion;
  std::uint8_t codec = kAudioCodecPcm16le;
};

inline std::vector<std::uint8_t> frame_bytes(const FrameFields& fields) {
  AudioFrameHeader header;
  header.version = fields.version;
  header.codec = fields.codec;
  header.channels = fields.channels;
  header.sample_rate = fields.sample_rate;
  header.sequence = fields.sequence;
  header.timestamp_ms = fields.timestamp_ms;
  header.peak_level = fields.peak_level;
  std::vector<std::uint8_t> out;
  // A non-fatal check, because gtest's ASSERT macros need a function returning void. If the frame
  // is refused, the test is marked failed and still gets whatever bytes `out` holds.
  EXPECT_TRUE(append_audio_frame(out, header, fields.payload).has_value());
  return out;
}

// `more` must be a different vector from `out`: inserting a vector's own range into itself is
// undefined.
inline void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Mono s16le sine, `count` samples.
inline std::vector<std::uint8_t> tone(double frequency, std::uint32_t rate, std::size_t count,
                                      double amplitude) {
  std::vector<std::uint8_t> out;
  out.reserve(count * 2);
  for (std::size_t n = 0; n < count; ++n) {
    const double value =
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
    // The amplitude must stay within -1..1 to fit 16 bits. The unsigned step makes the byte split
    // plain: -2 becomes 0xFFFE and is stored as FE FF.
    const auto bits =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767)));
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

inline protocol::DeviceInfo desktop() {
  return protocol::desktop_device("desktop-test", "Test Desktop", protocol::DevicePlatform::Linux);
}
inline protocol::DeviceInfo phone() {
  return protocol::mobile_device("phone-test", "Test Phone", protocol::DevicePlatform::Ios);
}

using test_support::LogCapture;

// Calls sync until `done` holds; gives up after about five seconds (a failure, not a timing
// measurement: loopback delivers within microseconds).
inline bool sync_until(AudioRuntime& runtime, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // sync is passed as the polling step, so `done` just has to look at the state. Running out of
  // time records no failure here; the caller has to check the returned bool.
  return test_support::eventually(
      done, limit, [&] { runtime.sync(); }, std::chrono::milliseconds(1));
}

}  // namespace voxt::audio::test
