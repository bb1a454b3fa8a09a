// Value types exchanged by every peer: device descriptions, network and service ports,
// session states, error payloads and stream descriptions. Plain values, freely copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::protocol {

// In each enumeration with wire names the enumerator value is the index into its table in
// enum_names.hpp. Insert, remove or reorder enumerators only together with that table, and do not
// assign explicit values, or names shift silently.
enum class DeviceRole { Desktop, Mobile };
// Unknown is an ordinary value with the wire name "unknown". It is not a fallback: a platform text
// that is not in the table is a decode error.
enum class DevicePlatform { Windows, Macos, Linux, Ios, Android, Unknown };
enum class DeviceCapability {
  AutoDiscovery,
  QrPairing,
  PairingCode,
  AudioCapture,
  AudioReceive,
  VirtualMicrophone,
  VideoCapture,
  VideoReceive,
  VirtualCamera,
  MuteControl,
  AutoReconnect,
};
enum class NetworkKind { LanWifi, Usb, Unknown };
enum class ConnectionMethod { AutoDiscovery, QrCode, PairingCode, Reconnect };
// Idle comes first and is also the default in the messages that carry a state. The order only ties
// the values to their names, so it should not be read as a ranking of progress.
enum class SessionState {
  Idle,
  Discovering,
  Pairing,
  Connecting,
  Connected,
  Muted,
  Reconnecting,
  Disconnected,
  Error,
};
enum class ErrorCode {
  UnsupportedProtocol,
  DiscoveryTimeout,
  DeviceBusy,
  InvalidPairingCode,
  PairingRejected,
  PermissionDenied,
  SessionNotFound,
  NetworkUnavailable,
  AudioUnavailable,
  Internal,
};
enum class AudioCodec { Pcm16le, Opus };
enum class VideoCodec { Mjpeg, H264 };

// Lower snake case form used on the wire ("lan_wifi").
std::string_view wire_name(DeviceRole value);
std::string_view wire_name(DevicePlatform value);
std::string_view wire_name(DeviceCapability value);
std::string_view wire_name(NetworkKind value);
std::string_view wire_name(ConnectionMethod value);
std::string_view wire_name(SessionState value);
std::string_view wire_name(ErrorCode value);
std::string_view wire_name(AudioCodec value);
std::string_view wire_name(VideoCodec value);

// Upper camel case form used in log lines and error texts ("PairingCode").
std::string_view display_name(DeviceRole value);
std::string_view display_name(DevicePlatform value);
std::string_view display_name(DeviceCapability value);
std::string_view display_name(NetworkKind value);
std::string_view display_name(ConnectionMethod value);
std::string_view display_name(SessionState value);
std::string_view display_name(ErrorCode value);
std::string_view display_name(AudioCodec value);
std::string_view display_name(VideoCodec value);

// Equality compares every member, including the order of capabilities: two devices listing the
// same capabilities in a different order are not equal.
struct DeviceInfo {
  std::string device_id;
  std::string device_name;
  DeviceRole role = DeviceRole::Desktop;
  DevicePlatform platform = DevicePlatform::Unknown;
  std::string app_version;
  std::string protocol_version;
  std::optional<std::string> locale;
  std::vector<DeviceCapability> capabilities;
  bool operator==(const DeviceInfo&) const = default;
};

struct NetworkInfo {
  NetworkKind kind = NetworkKind::Unknown;
  std::optional<std::string> name;
  std::optional<std::string> ipv4;  // kept exactly as received, never validated
  bool operator==(const NetworkInfo&) const = default;
};

// Sixteen bits cover exactly the TCP port range of 0 to 65535. The zero defaults mean no port has
// been filled in, since a peer cannot connect to port 0, and video_port is optional so that a
// device can announce control and audio alone.
struct ServicePorts {
  std::uint16_t control_port = 0;
  std::uint16_t audio_port = 0;
  std::optional<std::uint16_t> video_port;
  bool operator==(const ServicePorts&) const = default;
};

struct ErrorPayload {
  // Internal is the last enumerator, so this default must be spelled out: a value-initialised
  // ErrorCode would be UnsupportedProtocol.
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  bool retryable = false;
  std::optional<std::string> detail;
  bool operator==(const ErrorPayload&) const = default;
};

// The zeros are placeholders that describe no usable stream. The struct checks nothing, so code
// that divides by the rate, channels or frame size has to validate them first.
struct AudioStreamConfig {
  AudioCodec codec = AudioCodec::Pcm16le;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t frame_size = 0;
  bool operator==(const AudioStreamConfig&) const = default;
};

struct VideoStreamConfig {
  VideoCodec codec = VideoCodec::Mjpeg;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t frame_rate = 0;
  bool operator==(const VideoStreamConfig&) const = default;
};

struct AudioFrameMeta {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t payload_size = 0;
  AudioCodec codec = AudioCodec::Pcm16le;
  bool operator==(const AudioFrameMeta&) const = default;
};

// Width and height travel with each frame's metadata as well as in VideoStreamConfig, so one frame
// can be described without looking up the stream it belongs to.
struct VideoFrameMeta {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t payload_size = 0;
  VideoCodec codec = VideoCodec::Mjpeg;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const VideoFrameMeta&) const = default;
};

inline constexpr std::string_view kAppVersion = "0.1.0";
// Equal to kAppVersion at present but a separate constant, so raising one leaves the other
// untouched.
inline constexpr std::string_view kProtocolVersion = "0.1.0";

// Identity of a receiving desktop (or the headless host).
DeviceInfo desktop_device(std::string device_id, std::string device_name, DevicePlatform platform);
// Identity of a sending phone.
DeviceInfo mobile_device(std::string device_id, std::string device_name, DevicePlatform platform);

}  // namespace voxt::protocol
