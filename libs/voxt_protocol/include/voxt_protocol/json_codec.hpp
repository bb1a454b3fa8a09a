// JSON forms of the protocol records, shared by the envelope codec and by every snapshot.
// Output: compact, keys in declaration order, absent optionals as null, raw UTF-8.
// Input: strict (duplicate keys, trailing data, wrong widths and signs are errors) while
// unknown keys are skipped.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "voxt_protocol/types.hpp"

namespace voxt::protocol::json {

using Json = nlohmann::ordered_json;

Json encode(const DeviceInfo& value);
Json encode(const NetworkInfo& value);
Json encode(const ServicePorts& value);
Json encode(const ErrorPayload& value);
Json encode(const AudioStreamConfig& value);
Json encode(const VideoStreamConfig& value);
Json encode(const AudioFrameMeta& value);
Json encode(const VideoFrameMeta& value);

template <class T>
Json encode(const std::optional<T>& value) {
  return value ? Json(encode(*value)) : Json(nullptr);
}
inline Json encode(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// For the status records the page reads: a number or null, and a float written through its own
// shortest decimal (30 frames a second read 30.0, not 30.000001; non-finite values are null).
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json shortest_float(float value);

// Compact text; bytes that are not valid UTF-8 are replaced so encoding never fails.
std::string dump(const Json& value);

// Parses exactly one JSON text (white space around it allowed). Rejects duplicate keys in
// any object, trailing data and malformed input with a text naming the problem.
std::expected<Json, std::string> parse_strict(std::string_view text);

std::expected<DeviceInfo, std::string> decode_device_info(const Json& value);
std::expected<NetworkInfo, std::string> decode_network_info(const Json& value);
std::expected<ServicePorts, std::string> decode_service_ports(const Json& value);
std::expected<ErrorPayload, std::string> decode_error_payload(const Json& value);
std::expected<AudioStreamConfig, std::string> decode_audio_stream_config(const Json& value);
std::expected<VideoStreamConfig, std::string> decode_video_stream_config(const Json& value);
std::expected<AudioFrameMeta, std::string> decode_audio_frame_meta(const Json& value);
std::expected<VideoFrameMeta, std::string> decode_video_frame_meta(const Json& value);

}  // namespace voxt::protocol::json
