#include "voxt_video_runtime/video_status.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

namespace voxt::video {

namespace {

using protocol::json::Json;

// Through the float's shortest decimal, so 30 frames a second read 30.0 and not 30.000001.
Json f32(float value) {
  if (!std::isfinite(value)) {
    return Json(nullptr);
  }
  char text[32];
  const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
  double widened = static_cast<double>(value);
  if (ec == std::errc{}) {
    std::from_chars(std::begin(text), end, widened);
  }
  return Json(widened);
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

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
  out["frameRate"] = f32(status.frame_rate);
  out["lastError"] = optional_value(status.last_error);
  return out;
}

}  // namespace voxt::video
