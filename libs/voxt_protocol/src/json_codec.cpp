/*
 * Converts the protocol's structs to and from nlohmann JSON values. On the way out, an encode
 * overload builds a Json object and dump turns it into text. On the way in, parse_strict turns
 * text into one Json value, and a decode_ function hands that value to the matching Reader further
 * down. Key strings are spelled once in encode and again in the Reader, so a rename has to touch
 * both. Nothing here keeps state between calls.
 */
#include "voxt_protocol/json_codec.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "decode_support.hpp"

namespace voxt::protocol::json {

namespace {
// Enums travel as strings. The name is copied into a std::string because wire_name returns only a
// view.
template <class E>
Json wire(E value) {
  return Json(std::string(wire_name(value)));
}

}  // namespace

// Yields a double that prints as briefly as the float would. Widening 0.1f directly would print
// 0.10000000149011612; formatting it first gives the text 0.1, and parsing that gives a double
// that prints as 0.1. NaN and the infinities have no JSON number, so they become null.
Json shortest_float(float value) {
  if (!std::isfinite(value)) {
    return Json(nullptr);
  }
  // Shortest float text has at most nine significant digits plus sign, point and exponent, so it
  // fits. to_chars writes no terminating NUL, which is why the end pointer bounds the parse below.
  char text[32];
  const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
  if (ec != std::errc{}) {
    return Json(static_cast<double>(value));
  }
  double widened = 0.0;
  std::from_chars(std::begin(text), end, widened);
  return Json(widened);
}

// Keys appear in the text in the order they are assigned, and the golden tests compare whole
// strings, so reordering these lines changes the output. A missing locale is still written, as
// null.
Json encode(const DeviceInfo& value) {
  Json capabilities = Json::array();
  for (const auto capability : value.capabilities) {
    capabilities.push_back(wire(capability));
  }
  Json out = Json::object();
  out["deviceId"] = value.device_id;
  out["deviceName"] = value.device_name;
  out["role"] = wire(value.role);
  out["platform"] = wire(value.platform);
  out["appVersion"] = value.app_version;
  out["protocolVersion"] = value.protocol_version;
  out["locale"] = encode(value.locale);
  out["capabilities"] = std::move(capabilities);
  return out;
}

Json encode(const NetworkInfo& value) {
  Json out = Json::object();
  out["kind"] = wire(value.kind);
  out["name"] = encode(value.name);
  out["ipv4"] = encode(value.ipv4);
  return out;
}

// An absent video port is written as null, so the object has the same three keys for every value.
Json encode(const ServicePorts& value) {
  Json out = Json::object();
  out["controlPort"] = value.control_port;
  out["audioPort"] = value.audio_port;
  out["videoPort"] = optional_value(value.video_port);
  return out;
}

Json encode(const ErrorPayload& value) {
  Json out = Json::object();
  out["code"] = wire(value.code);
  out["message"] = value.message;
  out["retryable"] = value.retryable;
  out["detail"] = encode(value.detail);
  return out;
}

Json encode(const AudioStreamConfig& value) {
  Json out = Json::object();
  out["codec"] = wire(value.codec);
  out["sampleRate"] = value.sample_rate;
  out["channels"] = value.channels;
  out["frameSize"] = value.frame_size;
  return out;
}

Json encode(const VideoStreamConfig& value) {
  Json out = Json::object();
  out["codec"] = wire(value.codec);
  out["width"] = value.width;
  out["height"] = value.height;
  out["frameRate"] = value.frame_rate;
  return out;
}

// The session key is camelCase like the other keys of these structs, whereas message bodies that
// name a session directly use session_id.
Json encode(const AudioFrameMeta& value) {
  Json out = Json::object();
  out["sessionId"] = value.session_id;
  out["sequence"] = value.sequence;
  out["timestampMs"] = value.timestamp_ms;
  out["payloadSize"] = value.payload_size;
  out["codec"] = wire(value.codec);
  return out;
}

Json encode(const VideoFrameMeta& value) {
  Json out = Json::object();
  out["sessionId"] = value.session_id;
  out["sequence"] = value.sequence;
  out["timestampMs"] = value.timestamp_ms;
  out["payloadSize"] = value.payload_size;
  out["codec"] = wire(value.codec);
  out["width"] = value.width;
  out["height"] = value.height;
  return out;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // The library ends its input at a NUL byte and skips a leading byte-order mark: either
  // would let through bytes that are not part of the one JSON value a message must be.
  if (text.contains('\0')) {
    return std::unexpected(std::string("parse error: NUL byte in input"));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("parse error: byte-order mark at the start of input"));
  }
  // The library keeps the last of two equal keys; the wire format calls that an error, so
  // every open object remembers the keys it has seen.
  std::vector<std::unordered_set<std::string>> open_objects;
  // Works as a stack with one key set per open object, so only keys of the same object clash:
  // {"a":{"a":1}} passes, {"a":1,"a":2} does not. A key event can only arrive between its object's
  // start and end, so back() has an element.
  const Json::parser_callback_t reject_duplicates = [&open_objects](int, Json::parse_event_t event,
                                                                    Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          detail::fail("duplicate field `" + key + "`");
        }
        break;
      }
      default:
        break;
    }
    // Returning false would make the library drop the value from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), reject_duplicates);
  } catch (const detail::DecodeFailure& failure) {
    return std::unexpected(failure.message);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// A Reader returns a bare struct and has no room for an error in its result, so it runs inside
// detail::guarded, which produces the std::expected that callers see.
#define VOXT_PUBLIC_DECODER(Type, function)                                          \
  std::expected<Type, std::string> function(const Json& value) {                     \
    return detail::guarded<Type>([&] { return detail::Reader<Type>::read(value); }); \
  }
VOXT_PUBLIC_DECODER(DeviceInfo, decode_device_info)
VOXT_PUBLIC_DECODER(NetworkInfo, decode_network_info)
VOXT_PUBLIC_DECODER(ServicePorts, decode_service_ports)
VOXT_PUBLIC_DECODER(ErrorPayload, decode_error_payload)
VOXT_PUBLIC_DECODER(AudioStreamConfig, decode_audio_stream_config)
VOXT_PUBLIC_DECODER(VideoStreamConfig, decode_video_stream_config)
VOXT_PUBLIC_DECODER(AudioFrameMeta, decode_audio_frame_meta)
VOXT_PUBLIC_DECODER(VideoFrameMeta, decode_video_frame_meta)
#undef VOXT_PUBLIC_DECODER

}  // namespace voxt::protocol::json

namespace voxt::protocol::detail {

// The object check comes first so that a wrong JSON type is reported against the struct's name,
// not as a missing field. Only locale may be left out; capabilities must be present but may be an
// empty array.
DeviceInfo Reader<DeviceInfo>::read(const Json& value) {
  expect_object(value, "struct DeviceInfo");
  DeviceInfo out;
  out.device_id = required<std::string>(value, "deviceId");
  out.device_name = required<std::string>(value, "deviceName");
  out.role = required<DeviceRole>(value, "role");
  out.platform = required<DevicePlatform>(value, "platform");
  out.app_version = required<std::string>(value, "appVersion");
  out.protocol_version = required<std::string>(value, "protocolVersion");
  out.locale = optional<std::string>(value, "locale");
  out.capabilities = required<std::vector<DeviceCapability>>(value, "capabilities");
  return out;
}

// Braced initialisers are evaluated left to right, so fields are read in the order written. That
// order must match the struct's members: name and ipv4 have the same type, and swapping them would
// still compile.
NetworkInfo Reader<NetworkInfo>::read(const Json& value) {
  expect_object(value, "struct NetworkInfo");
  return NetworkInfo{required<NetworkKind>(value, "kind"), optional<std::string>(value, "name"),
                     optional<std::string>(value, "ipv4")};
}

// Ports are read as 16-bit values, so 65535 is the largest accepted; 65536 is refused with an
// error naming the field.
ServicePorts Reader<ServicePorts>::read(const Json& value) {
  expect_object(value, "struct ServicePorts");
  return ServicePorts{required<std::uint16_t>(value, "controlPort"),
                      required<std::uint16_t>(value, "audioPort"),
                      optional<std::uint16_t>(value, "videoPort")};
}

ErrorPayload Reader<ErrorPayload>::read(const Json& value) {
  expect_object(value, "struct ErrorPayload");
  return ErrorPayload{required<ErrorCode>(value, "code"), required<std::string>(value, "message"),
                      required<bool>(value, "retryable"), optional<std::string>(value, "detail")};
}

AudioStreamConfig Reader<AudioStreamConfig>::read(const Json& value) {
  expect_object(value, "struct AudioStreamConfig");
  return AudioStreamConfig{
      required<AudioCodec>(value, "codec"), required<std::uint32_t>(value, "sampleRate"),
      required<std::uint16_t>(value, "channels"), required<std::uint16_t>(value, "frameSize")};
}

// The last three values share one type, so only their position tells width, height and frame rate
// apart.
VideoStreamConfig Reader<VideoStreamConfig>::read(const Json& value) {
  expect_object(value, "struct VideoStreamConfig");
  return VideoStreamConfig{
      required<VideoCodec>(value, "codec"), required<std::uint16_t>(value, "width"),
      required<std::uint16_t>(value, "height"), required<std::uint16_t>(value, "frameRate")};
}

// Counters and sizes are read as unsigned 64-bit integers, matching the struct, so large values
// are not narrowed on the way in.
AudioFrameMeta Reader<AudioFrameMeta>::read(const Json& value) {
  expect_object(value, "struct AudioFrameMeta");
  AudioFrameMeta out;
  out.session_id = required<std::string>(value, "sessionId");
  out.sequence = required<std::uint64_t>(value, "sequence");
  out.timestamp_ms = required<std::uint64_t>(value, "timestampMs");
  out.payload_size = required<std::uint64_t>(value, "payloadSize");
  out.codec = required<AudioCodec>(value, "codec");
  return out;
}

VideoFrameMeta Reader<VideoFrameMeta>::read(const Json& value) {
  expect_object(value, "struct VideoFrameMeta");
  VideoFrameMeta out;
  out.session_id = required<std::string>(value, "sessionId");
  out.sequence = required<std::uint64_t>(value, "sequence");
  out.timestamp_ms = required<std::uint64_t>(value, "timestampMs");
  out.payload_size = required<std::uint64_t>(value, "payloadSize");
  out.codec = required<VideoCodec>(value, "codec");
  out.width = required<std::uint16_t>(value, "width");
  out.height = required<std::uint16_t>(value, "height");
  return out;
}

}  // namespace voxt::protocol::detail
