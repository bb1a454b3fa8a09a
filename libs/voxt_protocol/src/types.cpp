/*
 * Supplies the string names of the protocol enums and builds default DeviceInfo values. Each
 * enum's wire and display name come from one detail::names_of entry, while both device factories
 * go through make_device and differ in role and capability list.
 */
#include "voxt_protocol/types.hpp"

#include "enum_names.hpp"

namespace voxt::protocol {

#define VOXT_ENUM_NAMES(Type)                 \
  std::string_view wire_name(Type value) {    \
    return detail::names_of(value).wire;      \
  }                                           \
  std::string_view display_name(Type value) { \
    return detail::names_of(value).display;   \
  }

// An enum listed here needs a names_of overload in enum_names.hpp.
VOXT_ENUM_NAMES(DeviceRole)
VOXT_ENUM_NAMES(DevicePlatform)
VOXT_ENUM_NAMES(DeviceCapability)
VOXT_ENUM_NAMES(NetworkKind)
VOXT_ENUM_NAMES(ConnectionMethod)
VOXT_ENUM_NAMES(SessionState)
VOXT_ENUM_NAMES(ErrorCode)
VOXT_ENUM_NAMES(AudioCodec)
VOXT_ENUM_NAMES(VideoCodec)

#undef VOXT_ENUM_NAMES

namespace {
// Fills in what both roles share: the library's own version strings and an absent locale, which
// encodes as null. Initialisers are positional and must follow DeviceInfo's member order.
DeviceInfo make_device(std::string device_id, std::string device_name, DeviceRole role,
                       DevicePlatform platform, std::vector<DeviceCapability> capabilities) {
  return DeviceInfo{std::move(device_id),
                    std::move(device_name),
                    role,
                    platform,
                    std::string(kAppVersion),
                    std::string(kProtocolVersion),
                    std::nullopt,
                    std::move(capabilities)};
}
}  // namespace

DeviceInfo desktop_device(std::string device_id, std::string device_name, DevicePlatform platform) {
  using enum DeviceCapability;
  // The list order is kept and becomes the order of the JSON array.
  return make_device(std::move(device_id), std::move(device_name), DeviceRole::Desktop, platform,
                     {AutoDiscovery, QrPairing, PairingCode, AudioReceive, VideoReceive,
                      VirtualMicrophone, MuteControl, AutoReconnect});
}

DeviceInfo mobile_device(std::string device_id, std::string device_name, DevicePlatform platform) {
  using enum DeviceCapability;
  return make_device(
      std::move(device_id), std::move(device_name), DeviceRole::Mobile, platform,
      {AutoDiscovery, QrPairing, PairingCode, AudioCapture, MuteControl, AutoReconnect});
}

}  // namespace voxt::protocol
