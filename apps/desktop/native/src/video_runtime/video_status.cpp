/*
 * Turns a VideoStatus into the JSON object the page reads, with the keys set in a fixed order and
 * null for values that are absent.
 */
#include "voxt_video_runtime/video_status.hpp"

namespace voxt::video {

using protocol::json::Json;
using protocol::json::optional_value;
using protocol::json::shortest_float;

Json to_json(const VideoStatus& status) {
  Json out = Json::object();
  out["transportConnected"] = status.transport_connected;
  out["streaming"] = status.streaming;
  out["framesReceived"] = status.frames_received;
  out["bytesReceived"] = status.bytes_received;
  out["lastSequence"] = optional_value(status.last_sequence);
  out["lastTimestampMs"] = optional_value(status.last_timestamp_ms);
  out["width"] = status.width;
  out["height"] = status.height;
  // Widened to a double, a float of 29.9 would print as 29.899999618530273.
  out["frameRate"] = shortest_float(status.frame_rate);
  out["lastError"] = optional_value(status.last_error);
  return out;
}

}  // namespace voxt::video
