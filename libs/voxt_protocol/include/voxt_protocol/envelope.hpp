// The message envelope: one JSON object per control line or discovery datagram,
// carrying a header and one of nineteen tagged peer messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "voxt_protocol/types.hpp"

namespace voxt::protocol {

// In every message struct kTag is the text written under "type" and matched on decoding, so it
// must be unique among the PeerMessage alternatives. The readers in envelope.cpp fill the structs
// by position, so members must not be reordered without changing the matching reader; two
// neighbouring strings would be swapped without a compile error.
struct Hello {
  static constexpr std::string_view kTag = "hello";
  DeviceInfo device;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  static constexpr std::string_view kTag = "hello_ack";
  // Decoded as free text: the envelope decoder does not compare it with kProtocolVersion, so that
  // comparison belongs to whoever handles the message.
  std::string accepted_protocol_version;
  DeviceInfo peer;
  bool operator==(const HelloAck&) const = default;
};
struct DiscoveryProbe {
  static constexpr std::string_view kTag = "discovery_probe";
  DeviceInfo from;
  bool operator==(const DiscoveryProbe&) const = default;
};
struct DiscoveryAnnouncement {
  static constexpr std::string_view kTag = "discovery_announcement";
  DeviceInfo device;
  SessionState session_state = SessionState::Idle;
  NetworkInfo network;
  // Written as null when unset. On input a null and a missing key both give an empty optional,
  // while a value of the wrong shape fails the whole envelope.
  std::optional<ServicePorts> services;
  bool operator==(const DiscoveryAnnouncement&) const = default;
};
struct PairingCodeIssued {
  static constexpr std::string_view kTag = "pairing_code_issued";
  std::string code;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const PairingCodeIssued&) const = default;
};
struct PairingRequest {
  static constexpr std::string_view kTag = "pairing_request";
  ConnectionMethod method = ConnectionMethod::AutoDiscovery;
  DeviceInfo device;
  std::optional<std::string> code;
  bool operator==(const PairingRequest&) const = default;
};
// The decoder reads the three fields independently and enforces no link between them. A message
// with accepted set and no session_id decodes without an error, so handlers must test the
// optionals before using them.
struct PairingDecision {
  static constexpr std::string_view kTag = "pairing_decision";
  bool accepted = false;
  std::optional<std::string> session_id;
  std::optional<ErrorPayload> error;
  bool operator==(const PairingDecision&) const = default;
};
struct ConnectionRequest {
  static constexpr std::string_view kTag = "connection_request";
  std::string session_id;
  ConnectionMethod method = ConnectionMethod::AutoDiscovery;
  AudioStreamConfig audio;
  // The audio description is required but this one may be null or missing, which leaves a request
  // that describes no video stream.
  std::optional<VideoStreamConfig> video;
  bool operator==(const ConnectionRequest&) const = default;
};
struct ConnectionStateChanged {
  static constexpr std::string_view kTag = "connection_state_changed";
  std::string session_id;
  SessionState state = SessionState::Idle;
  std::optional<std::string> detail;
  bool operator==(const ConnectionStateChanged&) const = default;
};
struct AudioStreamStart {
  static constexpr std::string_view kTag = "audio_stream_start";
  std::string session_id;
  AudioStreamConfig audio;
  bool operator==(const AudioStreamStart&) const = default;
};
struct AudioStreamStop {
  static constexpr std::string_view kTag = "audio_stream_stop";
  std::string session_id;
  std::optional<std::string> reason;
  bool operator==(const AudioStreamStop&) const = default;
};
// Wraps the record under a "meta" key, so the session id sits at body.meta.session_id and not
// directly in the body as in the stream start and stop messages.
struct AudioFrameMetaMessage {
  static constexpr std::string_view kTag = "audio_frame_meta";
  AudioFrameMeta meta;
  bool operator==(const AudioFrameMetaMessage&) const = default;
};
struct VideoStreamStart {
  static constexpr std::string_view kTag = "video_stream_start";
  std::string session_id;
  VideoStreamConfig video;
  bool operator==(const VideoStreamStart&) const = default;
};
struct VideoStreamStop {
  static constexpr std::string_view kTag = "video_stream_stop";
  std::string session_id;
  std::optional<std::string> reason;
  bool operator==(const VideoStreamStop&) const = default;
};
struct VideoFrameMetaMessage {
  static constexpr std::string_view kTag = "video_frame_meta";
  VideoFrameMeta meta;
  bool operator==(const VideoFrameMetaMessage&) const = default;
};
struct MuteChanged {
  static constexpr std::string_view kTag = "mute_changed";
  std::string session_id;
  bool muted = false;
  bool operator==(const MuteChanged&) const = default;
};
struct Heartbeat {
  static constexpr std::string_view kTag = "heartbeat";
  std::string session_id;
  // Has to be present as a non-negative whole number: the zero default applies to values built in
  // code and never stands in for a key missing from the input.
  std::uint64_t sequence = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct Disconnect {
  static constexpr std::string_view kTag = "disconnect";
  std::string session_id;
  std::optional<std::string> reason;
  bool operator==(const Disconnect&) const = default;
};
struct ErrorMessage {
  static constexpr std::string_view kTag = "error";
  // Optional here, unlike in the other session messages, so an error can be reported before or
  // outside any session. The error record itself is required.
  std::optional<std::string> session_id;
  ErrorPayload error;
  bool operator==(const ErrorMessage&) const = default;
};

// Alternatives in wire declaration order.
using PeerMessage =
    std::variant<Hello, HelloAck, DiscoveryProbe, DiscoveryAnnouncement, PairingCodeIssued,
                 PairingRequest, PairingDecision, ConnectionRequest, ConnectionStateChanged,
                 AudioStreamStart, AudioStreamStop, AudioFrameMetaMessage, VideoStreamStart,
                 VideoStreamStop, VideoFrameMetaMessage, MuteChanged, Heartbeat, Disconnect,
                 ErrorMessage>;

// The wire tag of the message held ("mute_changed").
std::string_view message_tag(const PeerMessage& message);

// The envelope's own keys are camel case on the wire (requestId, sentAtMs) while the keys inside
// body are snake case. A default-constructed envelope holds a Hello, since that is the first
// alternative of the variant.
struct Envelope {
  std::optional<std::string> request_id;  // never set by us; accepted and ignored on input
  std::uint64_t sent_at_ms = 0;
  PeerMessage body;
  bool operator==(const Envelope&) const = default;

  // Builds an envelope as this system sends it: no request id.
  static Envelope make(std::uint64_t sent_at_ms, PeerMessage body) {
    // The body is taken by value and moved on, so a caller that passes a temporary or a moved
    // message avoids copying its strings.
    return Envelope{std::nullopt, sent_at_ms, std::move(body)};
  }

  // Compact JSON text, keys in declaration order, no trailing newline.
  static std::expected<std::string, std::string> to_json(const Envelope& envelope);
  // Strict decode of one JSON object (surrounding white space allowed); never partial.
  static std::expected<Envelope, std::string> from_json(std::string_view text);
};

}  // namespace voxt::protocol
