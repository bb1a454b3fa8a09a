// The audio status record every audio command returns to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::audio {

inline constexpr std::uint32_t kPlaybackTargetLatencyMs = 42;
inline constexpr std::uint16_t kDefaultInputGainPercent = 100;

// Field order is the JSON key order.
struct AudioStatus {
  bool transport_connected = false;
  bool streaming = false;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::uint64_t> last_timestamp_ms;
  float last_peak_level = 0.0F;
  float dominant_frequency_hz = 0.0F;
  std::vector<float> spectrum_bands;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> virtual_device_name;
  bool virtual_driver_ready = false;
  std::optional<std::string> virtual_driver_issue;
  bool playback_active = false;
  std::uint64_t playback_buffered_frames = 0;
  std::uint64_t playback_frames_rendered = 0;
  std::uint64_t playback_underruns = 0;
  std::uint32_t playback_sample_rate = 0;
  std::uint16_t playback_channels = 0;
  std::uint32_t estimated_latency_ms = 0;
  std::uint32_t playback_target_latency_ms = kPlaybackTargetLatencyMs;
  std::uint64_t playback_dropped_frames = 0;
  bool local_playback_enabled = false;
  bool local_playback_active = false;
  std::uint16_t input_gain_percent = kDefaultInputGainPercent;
  // The virtual engine's low-latency mode: on or off, the buffer it aims at, and the sender's
  // clock drift it follows (0 and 0 with the mode off).
  bool low_latency_mode = false;
  std::uint32_t target_buffer_ms = 0;
  double drift_ppm = 0.0;

  bool operator==(const AudioStatus&) const = default;
};

// All 32 keys, absent values as null. f32 values are written with their shortest decimal form
// ("1.6", not "1.600000023841858"); non-finite ones become null.
protocol::json::Json to_json(const AudioStatus& status);

}  // namespace voxt::audio
