// Record codecs: golden encoder output and a table of decoder inputs, good and bad.
#include <gtest/gtest.h>

#include "voxt_protocol/json_codec.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::protocol {
namespace {

using json::dump;
using json::encode;
using json::parse_strict;

// The whole encoder output is compared, so this string fixes the key order, the absence of white
// space, the explicit null for an unset locale, and the order of the desktop capabilities. Moving
// a field in the encoder or a default in desktop_device fails the test even if the JSON still
// means the same.
constexpr const char* kDesktopAbMacos =
    R"({"deviceId":"a","deviceName":"b","role":"desktop","platform":"macos","appVersion":"0.1.0",)"
    R"("protocolVersion":"0.1.0","locale":null,"capabilities":["auto_discovery","qr_pairing",)"
    R"("pairing_code","audio_receive","video_receive","virtual_microphone","mute_control",)"
    R"("auto_reconnect"]})";

TEST(DeviceConstructors, DesktopEncodesToTheWireForm) {
  EXPECT_EQ(dump(encode(desktop_device("a", "b", DevicePlatform::Macos))), kDesktopAbMacos);
}

TEST(DeviceConstructors, MobileHasPhoneCapabilitiesInOrder) {
  // Id and name are empty because only what the constructor fills in by itself is checked here.
  const auto phone = mobile_device("", "", DevicePlatform::Ios);
  EXPECT_EQ(phone.role, DeviceRole::Mobile);
  EXPECT_EQ(phone.app_version, "0.1.0");
  EXPECT_FALSE(phone.locale.has_value());
  using enum DeviceCapability;
  EXPECT_EQ(phone.capabilities,
            (std::vector<DeviceCapability>{AutoDiscovery, QrPairing, PairingCode, AudioCapture,
                                           MuteControl, AutoReconnect}));
}

// Decoding and encoding again gives the same bytes only because the input already has the
// encoder's key order and spacing. The null name must come back as null, not as a missing key.
TEST(RecordCodec, NetworkInfoRoundTripsByteForByte) {
  const std::string text = R"({"kind":"usb","name":null,"ipv4":"10.0.0.2"})";
  const auto decoded = json::decode_network_info(*parse_strict(text));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->name.has_value());
  EXPECT_EQ(decoded->ipv4, "10.0.0.2");
  EXPECT_EQ(dump(encode(*decoded)), text);
}

TEST(RecordCodec, TextIsRawUtf8AndControlCharactersEscaped) {
  auto device = desktop_device("id", "客厅的电脑\t\x01\"\\", DevicePlatform::Linux);
  const auto text = dump(encode(device));
  EXPECT_NE(text.find(R"("deviceName":"客厅的电脑\t\u0001\"\\")"), std::string::npos) << text;
}

TEST(RecordCodec, InvalidUtf8InOurOwnStringsIsReplacedNotFatal) {
  // The byte 0xff cannot occur in UTF-8, so dump must put U+FFFD, the bytes EF BF BD, in its place
  // and still return text.
  auto device = desktop_device("id", "bad\xff", DevicePlatform::Linux);
  EXPECT_NE(dump(encode(device)).find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(RecordCodec, DeviceInfoWithoutLocaleAndWithExtraKeys) {
  // Here battery is an unknown key and must be ignored, and the missing locale reads as unset.
  // Leaving out capabilities is an error instead, as the NoCapabilities row below shows.
  const std::string text =
      R"({"battery":42,"deviceId":"x","deviceName":"n","role":"mobile","platform":"ios",)"
      R"("appVersion":"1","protocolVersion":"1","capabilities":["pairing_code"]})";
  const auto decoded = json::decode_device_info(*parse_strict(text));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->locale.has_value());
  EXPECT_EQ(decoded->capabilities, std::vector{DeviceCapability::PairingCode});
}

// One row of the rejection table. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits or underscores. The error_part is matched as a substring, which
// leaves the rest of the message free to change.
struct BadRecord {
  const char* name;
  std::string text;
  std::string error_part;
};

class DeviceInfoRejects : public testing::TestWithParam<BadRecord> {};

TEST_P(DeviceInfoRejects, WithAnErrorNamingTheProblem) {
  const auto parsed = parse_strict(GetParam().text);
  // A row may fail in the parser or in the decoder. Folding both into one expected lets the table
  // check the message without saying which of the two rejects the text.
  const auto decoded =
      parsed ? json::decode_device_info(*parsed)
             : std::expected<DeviceInfo, std::string>(std::unexpected(parsed.error()));
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find(GetParam().error_part), std::string::npos) << decoded.error();
}

// The argument is pasted in as raw JSON: a string must bring its own quotes, while "3" gives a
// number.
std::string device_with(const std::string& platform_json) {
  return R"({"deviceId":"x","deviceName":"n","role":"desktop","platform":)" + platform_json +
         R"(,"appVersion":"1","protocolVersion":"1","capabilities":[]})";
}

// Platform names match exactly, with no case folding or trimming: "macos" is valid, but "MacOS",
// "macOS" and " macos" are unknown variants.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceInfoRejects,
    testing::Values(
        BadRecord{"MacOSUpper", device_with(R"("MacOS")"), "unknown variant `MacOS`"},
        BadRecord{"MacOSMixed", device_with(R"("macOS")"), "expected one of `windows`, `macos`"},
        BadRecord{"LeadingSpace", device_with(R"(" macos")"), "unknown variant ` macos`"},
        BadRecord{"PlatformNumber", device_with("3"), "platform: invalid type"},
        BadRecord{"NoCapabilities",
                  R"({"deviceId":"x","deviceName":"n","role":"desktop","platform":"macos",)"
                  R"("appVersion":"1","protocolVersion":"1"})",
                  "missing field `capabilities`"},
        BadRecord{"DuplicateKey",
                  R"({"deviceId":"x","deviceId":"y","deviceName":"n","role":"desktop",)"
                  R"("platform":"macos","appVersion":"1","protocolVersion":"1","capabilities":[]})",
                  "duplicate field `deviceId`"},
        BadRecord{"BadCapability",
                  R"({"deviceId":"x","deviceName":"n","role":"desktop","platform":"macos",)"
                  R"("appVersion":"1","protocolVersion":"1","capabilities":["teleport"]})",
                  "unknown variant `teleport`"},
        BadRecord{"NotAnObject", "[1,2]", "expected struct DeviceInfo"}),
    [](const auto& row) { return std::string(row.param.name); });

struct PortCase {
  const char* name;
  std::string text;
  bool ok;
};

class ServicePortsDecode : public testing::TestWithParam<PortCase> {};

TEST_P(ServicePortsDecode, ChecksWidthAndSign) {
  // The text must parse in each row, so that a false result comes from the decoder's own checks
  // and not from bad JSON.
  const auto parsed = parse_strict(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto decoded = json::decode_service_ports(*parsed);
  EXPECT_EQ(decoded.has_value(), GetParam().ok) << (decoded ? "" : decoded.error());
}

// A port must be written as an integer that fits 16 bits: 65535 passes, 70000 and -1 do not. Both
// 1.0 and 1e3 have whole values but are still refused because of how they are written. The audio
// port is required; the video port may be missing, as in Max, or null.
INSTANTIATE_TEST_SUITE_P(
    Table, ServicePortsDecode,
    testing::Values(PortCase{"Max", R"({"controlPort":65535,"audioPort":1})", true},
                    PortCase{"VideoNull", R"({"controlPort":1,"audioPort":2,"videoPort":null})",
                             true},
                    PortCase{"TooLarge", R"({"controlPort":70000,"audioPort":1})", false},
                    PortCase{"Negative", R"({"controlPort":-1,"audioPort":1})", false},
                    PortCase{"Fraction", R"({"controlPort":1.0,"audioPort":1})", false},
                    PortCase{"Exponent", R"({"controlPort":1e3,"audioPort":1})", false},
                    PortCase{"String", R"({"controlPort":"1","audioPort":1})", false},
                    PortCase{"MissingAudio", R"({"controlPort":1})", false}),
    [](const auto& row) { return std::string(row.param.name); });

// The VideoNull row only shows that decoding succeeds; this checks that null leaves the port unset
// instead of turning it into a number such as 0.
TEST(RecordCodec, VideoPortNullReadsAsAbsent) {
  const auto decoded = json::decode_service_ports(
      *parse_strict(R"({"controlPort":1,"audioPort":2,"videoPort":null})"));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->video_port.has_value());
}

// An enumerator has two spellings that must not be mixed up: InvalidPairingCode keeps that form
// for display but is invalid_pairing_code on the wire.
TEST(EnumNames, DisplayNamesAreUpperCamelCase) {
  EXPECT_EQ(display_name(SessionState::Connected), "Connected");
  EXPECT_EQ(display_name(ConnectionMethod::PairingCode), "PairingCode");
  EXPECT_EQ(display_name(ErrorCode::DeviceBusy), "DeviceBusy");
  EXPECT_EQ(wire_name(NetworkKind::LanWifi), "lan_wifi");
  EXPECT_EQ(wire_name(ErrorCode::InvalidPairingCode), "invalid_pairing_code");
}

}  // namespace
}  // namespace voxt::protocol
