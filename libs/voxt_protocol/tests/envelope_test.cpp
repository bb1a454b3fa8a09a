// Envelope codec: byte-exact encoder output, a round trip of every message kind, and a
// table of decoder inputs that must be accepted or refused.
#include <gtest/gtest.h>

#include "voxt_protocol/envelope.hpp"

namespace voxt::protocol {
namespace {

// A failed encode is recorded as a test failure, and value_or then avoids reading a value that is
// not there, so the calling test can carry on.
std::string encoded(const Envelope& envelope) {
  auto text = Envelope::to_json(envelope);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Fixes the whole layout of a small message: an absent request id is written as null, the tag
// comes first in the body, envelope keys are camelCase and body keys are snake_case.
TEST(EnvelopeEncode, MuteChangedGolden) {
  EXPECT_EQ(encoded(Envelope::make(1700000000123, MuteChanged{"session-1700000000000", true})),
            R"({"requestId":null,"sentAtMs":1700000000123,"body":{"type":"mute_changed",)"
            R"("session_id":"session-1700000000000","muted":true}})");
}

// Covers absent and present optionals in one body: session_id stays in the text as null, while
// error becomes a nested object whose own absent detail is null too.
TEST(EnvelopeEncode, RejectedPairingGolden) {
  const ErrorPayload busy{ErrorCode::DeviceBusy, "Desktop already has an active session.", true,
                          std::nullopt};
  EXPECT_EQ(encoded(Envelope::make(7, PairingDecision{false, std::nullopt, busy})),
            R"({"requestId":null,"sentAtMs":7,"body":{"type":"pairing_decision","accepted":false,)"
            R"("session_id":null,"error":{"code":"device_busy","message":"Desktop already has an )"
            R"(active session.","retryable":true,"detail":null}}})");
}

// Only the start of the text is compared, enough to show that the tag precedes the device and that
// deviceId is the device's first key. The rest depends on the default desktop capabilities, which
// this test leaves open.
TEST(EnvelopeEncode, ProbeCarriesTheDeviceAfterTheTag) {
  const auto device = desktop_device("a", "b", DevicePlatform::Macos);
  const auto text = encoded(Envelope::make(5, DiscoveryProbe{device}));
  EXPECT_TRUE(text.starts_with(
      R"({"requestId":null,"sentAtMs":5,"body":{"type":"discovery_probe","from":{"deviceId":"a",)"))
      << text;
}

TEST(EnvelopeEncode, AnnouncementGolden) {
  DeviceInfo device = mobile_device("p", "Phone", DevicePlatform::Android);
  // Replaces the default list with a single entry, so that changes to the mobile capabilities do
  // not disturb the expected text. The version strings still come from the library constants, so
  // raising those means updating this golden.
  device.capabilities = {DeviceCapability::AutoDiscovery};
  const DiscoveryAnnouncement announcement{device, SessionState::Idle,
                                           NetworkInfo{NetworkKind::LanWifi, "wlan0", "10.0.0.9"},
                                           ServicePorts{38218, 38219, std::nullopt}};
  EXPECT_EQ(encoded(Envelope::make(9, announcement)),
            R"({"requestId":null,"sentAtMs":9,"body":{"type":"discovery_announcement","device":)"
            R"({"deviceId":"p","deviceName":"Phone","role":"mobile","platform":"android",)"
            R"("appVersion":"0.1.0","protocolVersion":"0.1.0","locale":null,"capabilities":)"
            R"(["auto_discovery"]},"session_state":"idle","network":{"kind":"lan_wifi","name":)"
            R"("wlan0","ipv4":"10.0.0.9"},"services":{"controlPort":38218,"audioPort":38219,)"
            R"("videoPort":null}}})");
}

// One value of every message kind; each must survive encode → decode unchanged.
std::vector<PeerMessage> every_message() {
  // The non-ASCII name makes the round trip cover multi-byte UTF-8 as well.
  const auto device = mobile_device("id-1", "手机", DevicePlatform::Ios);
  const ErrorPayload error{ErrorCode::Internal, "m", false, "d"};
  const AudioStreamConfig audio{AudioCodec::Pcm16le, 48000, 1, 480};
  const VideoStreamConfig video{VideoCodec::Mjpeg, 1280, 720, 30};
  // Samples mix present and absent optionals. The pairing expiry slot holds 18446744073709551615,
  // the largest 64-bit unsigned value, which would be altered if it passed through a double. The
  // code "042042" would lose its leading zero if it were ever handled as a number.
  return {Hello{device},
          HelloAck{"0.1.0", device},
          DiscoveryProbe{device},
          DiscoveryAnnouncement{device, SessionState::Muted, NetworkInfo{}, std::nullopt},
          PairingCodeIssued{"123456", 18446744073709551615ull},
          PairingRequest{ConnectionMethod::QrCode, device, "042042"},
          PairingDecision{true, "s", std::nullopt},
          ConnectionRequest{"s", ConnectionMethod::Reconnect, audio, video},
          ConnectionStateChanged{"s", SessionState::Reconnecting, "why"},
          AudioStreamStart{"s", audio},
          AudioStreamStop{"s", std::nullopt},
          AudioFrameMetaMessage{AudioFrameMeta{"s", 1, 2, 3, AudioCodec::Opus}},
          VideoStreamStart{"s", video},
          VideoStreamStop{"s", "bye"},
          VideoFrameMetaMessage{VideoFrameMeta{"s", 1, 2, 3, VideoCodec::H264, 640, 480}},
          MuteChanged{"s", false},
          Heartbeat{"s", 7},
          Disconnect{"s", "user"},
          ErrorMessage{std::nullopt, error}};
}

TEST(EnvelopeRoundTrip, EveryMessageKind) {
  const auto messages = every_message();
  // Compares the number of samples with the number of variant alternatives, so a new message kind
  // fails here until a sample is added to every_message.
  ASSERT_EQ(messages.size(), std::variant_size_v<PeerMessage>);
  for (const auto& message : messages) {
    const auto envelope = Envelope::make(42, message);
    const auto decoded = Envelope::from_json(encoded(envelope));
    // ASSERT ends the test before *decoded is read on a failure, and the tag in the output tells
    // which sample was at fault.
    ASSERT_TRUE(decoded) << message_tag(message) << ": " << decoded.error();
    EXPECT_EQ(*decoded, envelope) << message_tag(message);
  }
}

// Decoding is more lenient than encoding: the key may be left out on input, yet it is written as
// null on output, so re-encoding need not reproduce the input bytes.
TEST(EnvelopeDecode, MissingRequestIdIsAbsentAndReEncodedAsNull) {
  const auto decoded = Envelope::from_json(
      R"({"sentAtMs":1,"body":{"type":"heartbeat","session_id":"s","sequence":3}})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->request_id.has_value());
  EXPECT_TRUE(encoded(*decoded).starts_with(R"({"requestId":null,"sentAtMs":1,)"));
}

// JSON objects have no meaningful key order, so the decoder has to find the tag wherever it stands
// before it can read the other fields as a particular message kind.
TEST(EnvelopeDecode, TagMayComeLastAndRequestIdIsKept) {
  const auto decoded = Envelope::from_json(
      R"({"requestId":"r1","sentAtMs":1,"body":{"session_id":"s","muted":false,"type":"mute_changed"}})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->request_id, "r1");
  EXPECT_EQ(decoded->body, PeerMessage(MuteChanged{"s", false}));
}

// One table row. The text is a std::string because some rows contain NUL bytes, which would cut a
// C string short. The name becomes part of the test name, so it must be unique and made of
// characters GoogleTest accepts there.
struct DecodeCase {
  const char* name;
  std::string text;
  const char* error_part;  // nullptr: must decode
};

class EnvelopeDecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(EnvelopeDecodeTable, AcceptsOrNamesTheProblem) {
  const auto& param = GetParam();
  const auto decoded = Envelope::from_json(param.text);
  if (param.error_part == nullptr) {
    EXPECT_TRUE(decoded) << decoded.error();
    return;
  }
  ASSERT_FALSE(decoded);
  // Searches for a fragment instead of comparing the whole message, so rows need not repeat
  // surrounding detail such as the JSON library's own wording.
  EXPECT_NE(decoded.error().find(param.error_part), std::string::npos) << decoded.error();
}

// A valid body shared by many rows, so that a refusal in those rows comes from the part of the
// envelope being varied.
const std::string kHeartbeat = R"({"type":"heartbeat","session_id":"s","sequence":3})";
std::string with_sent_at(const std::string& value) {
  return R"({"sentAtMs":)" + value + R"(,"body":)" + kHeartbeat + "}";
}
// Leaves out both the pairing code and the device's locale, although the method is pairing_code;
// the table expects this to decode, since neither key is required.
const std::string kPairingNoCode =
    R"({"sentAtMs":1,"body":{"type":"pairing_request","method":"pairing_code","device":{)"
    R"("deviceId":"x","deviceName":"n","role":"mobile","platform":"ios","appVersion":"1",)"
    R"("protocolVersion":"1","capabilities":[]}}})";

// Rows without an error fragment must decode. 1e3 is refused although it equals 1000, because the
// exponent makes it a floating-point token. 18446744073709551616 is one past the 64-bit maximum,
// and only the field name is checked there. std::string("\0", 1) passes its length explicitly,
// since the literal alone would give an empty string. Truncated keeps 20 bytes, ending just after
// the "body" key and before its colon. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeDecodeTable,
    testing::Values(
        DecodeCase{"Plain", with_sent_at("1"), nullptr},
        DecodeCase{"MaxU64", with_sent_at("18446744073709551615"), nullptr},
        DecodeCase{"TrailingWhitespace", with_sent_at("1") + " \r\n\t ", nullptr},
        DecodeCase{"LeadingWhitespace", "\n " + with_sent_at("1"), nullptr},
        DecodeCase{"UnknownKeysSkipped",
                   R"({"extra":[1,{"a":2}],"sentAtMs":1,"body":{"type":"heartbeat",)"
                   R"("session_id":"s","sequence":3,"extra":[1,2]}})",
                   nullptr},
        DecodeCase{"PairingWithoutCode", kPairingNoCode, nullptr},
        DecodeCase{"NegativeSentAt", with_sent_at("-1"), "sentAtMs: invalid value"},
        DecodeCase{"FractionSentAt", with_sent_at("1.5"), "sentAtMs: invalid type"},
        DecodeCase{"StringSentAt", with_sent_at(R"("1")"), "sentAtMs: invalid type"},
        DecodeCase{"ExponentSentAt", with_sent_at("1e3"), "sentAtMs: invalid type"},
        DecodeCase{"OverflowSentAt", with_sent_at("18446744073709551616"), "sentAtMs"},
        DecodeCase{"MissingSentAt", R"({"body":)" + kHeartbeat + "}", "missing field `sentAtMs`"},
        DecodeCase{"MissingBody", R"({"sentAtMs":1})", "missing field `body`"},
        DecodeCase{"DuplicateSentAt", R"({"sentAtMs":1,"sentAtMs":2,"body":)" + kHeartbeat + "}",
                   "duplicate field `sentAtMs`"},
        DecodeCase{"DuplicateInBody",
                   R"({"sentAtMs":1,"body":{"type":"heartbeat","session_id":"s","session_id":"t",)"
                   R"("sequence":3}})",
                   "duplicate field `session_id`"},
        DecodeCase{"RequestIdNumber", R"({"requestId":5,"sentAtMs":1,"body":)" + kHeartbeat + "}",
                   "requestId: invalid type"},
        DecodeCase{"NoType", R"({"sentAtMs":1,"body":{"session_id":"s","sequence":3}})",
                   "missing field `type`"},
        DecodeCase{"CamelCaseTag",
                   R"({"sentAtMs":1,"body":{"type":"MuteChanged","session_id":"s","muted":true}})",
                   "unknown variant `MuteChanged`, expected one of `hello`"},
        DecodeCase{"DashedTag",
                   R"({"sentAtMs":1,"body":{"type":"mute-changed","session_id":"s","muted":true}})",
                   "unknown variant `mute-changed`"},
        DecodeCase{"PairingWithoutMethod",
                   R"({"sentAtMs":1,"body":{"type":"pairing_request","device":{}}})",
                   "missing field `method`"},
        DecodeCase{"WrongCaseEnum",
                   R"({"sentAtMs":1,"body":{"type":"connection_state_changed","session_id":"s",)"
                   R"("state":"Connected"}})",
                   "unknown variant `Connected`"},
        DecodeCase{"PortOutOfRange",
                   R"({"sentAtMs":1,"body":{"type":"discovery_announcement","device":{"deviceId":)"
                   R"("x","deviceName":"n","role":"desktop","platform":"linux","appVersion":"1",)"
                   R"("protocolVersion":"1","capabilities":[]},"session_state":"idle","network":)"
                   R"({"kind":"usb"},"services":{"controlPort":65536,"audioPort":1}}})",
                   "controlPort: invalid value"},
        DecodeCase{"TrailingObject", with_sent_at("1") + "{}", "parse error"},
        DecodeCase{"NulThenMore", with_sent_at("1") + std::string("\0", 1) + "garbage", "NUL byte"},
        DecodeCase{"TrailingNul", with_sent_at("1") + std::string("\0", 1), "NUL byte"},
        DecodeCase{"NulInsideString",
                   R"({"sentAtMs":1,"body":{"type":"heartbeat","session_id":")" +
                       std::string("a\0b", 3) + R"(","sequence":3}})",
                   "NUL byte"},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF" + with_sent_at("1"), "byte-order mark"},
        DecodeCase{"EscapedNulIsText",
                   R"({"sentAtMs":1,"body":{"type":"heartbeat","session_id":"a\u0000b",)"
                   R"("sequence":3}})",
                   nullptr},
        DecodeCase{"NotAnObject", "[]", "expected struct Envelope"},
        DecodeCase{"Empty", "", "parse error"},
        DecodeCase{"Truncated", with_sent_at("1").substr(0, 20), "parse error"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace voxt::protocol
