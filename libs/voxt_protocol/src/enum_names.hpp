// Wire and display names of every protocol enumeration, in declaration order.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "voxt_protocol/types.hpp"

namespace voxt::protocol::detail {

// Both views point at string literals in the tables below, so they stay valid for the whole run
// and can be handed out without copying.
struct EnumName {
  std::string_view wire;
  std::string_view display;
};

// Declared but not defined, so using an enumeration that has no table stops the build instead of
// producing an empty name.
template <class E>
struct EnumNames;

template <>
struct EnumNames<DeviceRole> {
  // Appears in decode errors when the JSON value is not a string at all: the number 3 where a role
  // belongs ends in "expected DeviceRole".
  static constexpr std::string_view kTypeName = "DeviceRole";
  // Entry i names the enumerator with value i, so Desktop (0) takes "desktop" and Mobile (1) takes
  // "mobile". The size is written by hand: too many entries fail to compile, but too few leave
  // empty names at the end, so the count must grow with the enumeration.
  static constexpr std::array<EnumName, 2> kNames{{{"desktop", "Desktop"}, {"mobile", "Mobile"}}};
};
template <>
struct EnumNames<DevicePlatform> {
  static constexpr std::string_view kTypeName = "DevicePlatform";
  // Display names repeat the spelling of the enumerators, hence Macos and Ios rather than the
  // usual product spelling. Decoding looks only at the wire column, so a display name can change
  // without affecting peers.
  static constexpr std::array<EnumName, 6> kNames{{{"windows", "Windows"},
                                                   {"macos", "Macos"},
                                                   {"linux", "Linux"},
                                                   {"ios", "Ios"},
                                                   {"android", "Android"},
                                                   {"unknown", "Unknown"}}};
};
template <>
struct EnumNames<DeviceCapability> {
  static constexpr std::string_view kTypeName = "DeviceCapability";
  // With eleven entries it is easy to slip a row: MuteControl has the value 9 and must find
  // "mute_control" in the tenth place. A swapped pair would still compile, and would both send and
  // accept the wrong capability.
  static constexpr std::array<EnumName, 11> kNames{{{"auto_discovery", "AutoDiscovery"},
                                                    {"qr_pairing", "QrPairing"},
                                                    {"pairing_code", "PairingCode"},
                                                    {"audio_capture", "AudioCapture"},
                                                    {"audio_receive", "AudioReceive"},
                                                    {"virtual_microphone", "VirtualMicrophone"},
                                                    {"video_capture", "VideoCapture"},
                                                    {"video_receive", "VideoReceive"},
                                                    {"virtual_camera", "VirtualCamera"},
                                                    {"mute_control", "MuteControl"},
                                                    {"auto_reconnect", "AutoReconnect"}}};
};
template <>
struct EnumNames<NetworkKind> {
  static constexpr std::string_view kTypeName = "NetworkKind";
  static constexpr std::array<EnumName, 3> kNames{
      {{"lan_wifi", "LanWifi"}, {"usb", "Usb"}, {"unknown", "Unknown"}}};
};
template <>
struct EnumNames<ConnectionMethod> {
  static constexpr std::string_view kTypeName = "ConnectionMethod";
  // "auto_discovery" and "pairing_code" also occur among the capabilities. That is no conflict,
  // because a lookup searches only the table of the enumeration being read.
  static constexpr std::array<EnumName, 4> kNames{{{"auto_discovery", "AutoDiscovery"},
                                                   {"qr_code", "QrCode"},
                                                   {"pairing_code", "PairingCode"},
                                                   {"reconnect", "Reconnect"}}};
};
template <>
struct EnumNames<SessionState> {
  static constexpr std::string_view kTypeName = "SessionState";
  // Used in both directions: Muted has the value 5 and is written from the sixth entry, and the
  // text "muted" is found at index 5 and cast back to Muted.
  static constexpr std::array<EnumName, 9> kNames{{{"idle", "Idle"},
                                                   {"discovering", "Discovering"},
                                                   {"pairing", "Pairing"},
                                                   {"connecting", "Connecting"},
                                                   {"connected", "Connected"},
                                                   {"muted", "Muted"},
                                                   {"reconnecting", "Reconnecting"},
                                                   {"disconnected", "Disconnected"},
                                                   {"error", "Error"}}};
};
template <>
struct EnumNames<ErrorCode> {
  static constexpr std::string_view kTypeName = "ErrorCode";
  // The wire texts are a contract with peers. Renaming one makes the other side reject the whole
  // message that carries it, since an unlisted code is an error and is not mapped to "internal".
  static constexpr std::array<EnumName, 10> kNames{{{"unsupported_protocol", "UnsupportedProtocol"},
                                                    {"discovery_timeout", "DiscoveryTimeout"},
                                                    {"device_busy", "DeviceBusy"},
                                                    {"invalid_pairing_code", "InvalidPairingCode"},
                                                    {"pairing_rejected", "PairingRejected"},
                                                    {"permission_denied", "PermissionDenied"},
                                                    {"session_not_found", "SessionNotFound"},
                                                    {"network_unavailable", "NetworkUnavailable"},
                                                    {"audio_unavailable", "AudioUnavailable"},
                                                    {"internal", "Internal"}}};
};
template <>
struct EnumNames<AudioCodec> {
  static constexpr std::string_view kTypeName = "AudioCodec";
  // The codec names are single words with no underscore before the digits, so they have to be
  // listed and could not be derived from the enumerators by a plain case rule.
  static constexpr std::array<EnumName, 2> kNames{{{"pcm16le", "Pcm16le"}, {"opus", "Opus"}}};
};
template <>
struct EnumNames<VideoCodec> {
  static constexpr std::string_view kTypeName = "VideoCodec";
  // Matching is case-sensitive, so "h264" decodes and "H264", which is the display form, does not.
  static constexpr std::array<EnumName, 2> kNames{{{"mjpeg", "Mjpeg"}, {"h264", "H264"}}};
};

template <class E>
constexpr const EnumName& names_of(E value) {
  // A plain array index with no range check. The value must be a declared enumerator, so an
  // integer from outside has to be validated before it is cast; texts decoded through Reader meet
  // this already, since they yield only indexes found in the table.
  return EnumNames<E>::kNames[static_cast<std::size_t>(value)];
}

}  // namespace voxt::protocol::detail
