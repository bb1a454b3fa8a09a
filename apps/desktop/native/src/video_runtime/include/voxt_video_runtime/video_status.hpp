// The video status record the page polls (get_video_status).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::video {

// Field order is the JSON key order.
struct VideoStatus {
  bool transport_connected = false;
  bool streaming = false;
  std::uint64_t frames_received = 0;
  std::uint64_t bytes_received = 0;
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::uint64_t> last_timestamp_ms;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  float frame_rate = 0.0F;
  std::optional<std::string> last_error;

  bool operator==(const VideoStatus&) const = default;
};

// {"transportConnected":…,"streaming":…,"framesReceived":…,"bytesReceived":…,
//  "lastSequence":…|null,"lastTimestampMs":…|null,"width":…,"height":…,"frameRate":…,
//  "lastError":…|null}
protocol::json::Json to_json(const VideoStatus& status);

}  // namespace voxt::video
