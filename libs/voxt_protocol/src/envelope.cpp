/*
 * Converts envelopes to JSON text and back. Encoding visits the variant, writes the tag and lets
 * the write_fields overload for the held type add its keys; decoding parses strictly, reads the
 * tag and picks the read_fields specialization of the alternative with the same kTag. Field errors
 * travel as DecodeFailure, gain the path of keys on the way up and become an error value at the
 * edge of from_json. A new message needs a struct with a tag, a place in PeerMessage, a
 * write_fields overload and a read_fields specialization, and both functions must agree on the key
 * names.
 */
#include "voxt_protocol/envelope.hpp"

#include <utility>

#include "decode_support.hpp"

namespace voxt::protocol {

namespace {

using json::encode;
using json::Json;

// Copies the name into a std::string so that the JSON value owns its text.
template <class E>
Json wire(E value) {
  return Json(std::string(wire_name(value)));
}

// Fields of each message, written after "type" in declaration order.
void write_fields(Json& out, const Hello& m) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order on
  // the wire. Decoding looks keys up by name and does not depend on it.
  out["device"] = encode(m.device);
}
void write_fields(Json& out, const HelloAck& m) {
  out["accepted_protocol_version"] = m.accepted_protocol_version;
  out["peer"] = encode(m.peer);
}
void write_fields(Json& out, const DiscoveryProbe& m) {
  out["from"] = encode(m.from);
}
void write_fields(Json& out, const DiscoveryAnnouncement& m) {
  out["device"] = encode(m.device);
  out["session_state"] = wire(m.session_state);
  out["network"] = encode(m.network);
  // An empty optional is still written, as null, so the set of keys in an outgoing message does
  // not vary with its content.
  out["services"] = encode(m.services);
}
void write_fields(Json& out, const PairingCodeIssued& m) {
  out["code"] = m.code;
  out["expires_at_ms"] = m.expires_at_ms;
}
void write_fields(Json& out, const PairingRequest& m) {
  out["method"] = wire(m.method);
  out["device"] = encode(m.device);
  out["code"] = encode(m.code);
}
void write_fields(Json& out, const PairingDecision& m) {
  out["accepted"] = m.accepted;
  out["session_id"] = encode(m.session_id);
  out["error"] = encode(m.error);
}
void write_fields(Json& out, const ConnectionRequest& m) {
  out["session_id"] = m.session_id;
  out["method"] = wire(m.method);
  out["audio"] = encode(m.audio);
  out["video"] = encode(m.video);
}
void write_fields(Json& out, const ConnectionStateChanged& m) {
  out["session_id"] = m.session_id;
  out["state"] = wire(m.state);
  out["detail"] = encode(m.detail);
}
void write_fields(Json& out, const AudioStreamStart& m) {
  out["session_id"] = m.session_id;
  out["audio"] = encode(m.audio);
}
void write_fields(Json& out, const AudioStreamStop& m) {
  out["session_id"] = m.session_id;
  out["reason"] = encode(m.reason);
}
void write_fields(Json& out, const AudioFrameMetaMessage& m) {
  out["meta"] = encode(m.meta);
}
void write_fields(Json& out, const VideoStreamStart& m) {
  out["session_id"] = m.session_id;
  out["video"] = encode(m.video);
}
void write_fields(Json& out, const VideoStreamStop& m) {
  out["session_id"] = m.session_id;
  out["reason"] = encode(m.reason);
}
void write_fields(Json& out, const VideoFrameMetaMessage& m) {
  out["meta"] = encode(m.meta);
}
void write_fields(Json& out, const MuteChanged& m) {
  out["session_id"] = m.session_id;
  out["muted"] = m.muted;
}
void write_fields(Json& out, const Heartbeat& m) {
  out["session_id"] = m.session_id;
  out["sequence"] = m.sequence;
}
void write_fields(Json& out, const Disconnect& m) {
  out["session_id"] = m.session_id;
  out["reason"] = encode(m.reason);
}
void write_fields(Json& out, const ErrorMessage& m) {
  // Encoded through the optional overload, because this session_id may be absent; the other
  // messages with a plain string assign it directly.
  out["session_id"] = encode(m.session_id);
  out["error"] = encode(m.error);
}

using detail::optional;
using detail::required;

// Readers of each message's fields (the "type" key has been matched already).
template <class T>
T read_fields(const Json& o);

// The specialization is selected by return type alone, so callers must name it explicitly, as
// read_tagged does. Braced initialisation evaluates left to right, so when several fields are bad
// the first in declaration order is the one reported.
template <>
Hello read_fields(const Json& o) {
  return Hello{required<DeviceInfo>(o, "device")};
}
template <>
HelloAck read_fields(const Json& o) {
  return HelloAck{required<std::string>(o, "accepted_protocol_version"),
                  required<DeviceInfo>(o, "peer")};
}
template <>
DiscoveryProbe read_fields(const Json& o) {
  return DiscoveryProbe{required<DeviceInfo>(o, "from")};
}
template <>
DiscoveryAnnouncement read_fields(const Json& o) {
  // Keys that are not asked for here are never looked at, so a peer may send additional ones
  // without being rejected.
  return DiscoveryAnnouncement{
      required<DeviceInfo>(o, "device"), required<SessionState>(o, "session_state"),
      required<NetworkInfo>(o, "network"), optional<ServicePorts>(o, "services")};
}
template <>
PairingCodeIssued read_fields(const Json& o) {
  return PairingCodeIssued{required<std::string>(o, "code"),
                           required<std::uint64_t>(o, "expires_at_ms")};
}
template <>
PairingRequest read_fields(const Json& o) {
  // A request without a code, or with a null one, decodes normally. Whether the chosen method
  // needs a code is not decided at this level.
  return PairingRequest{required<ConnectionMethod>(o, "method"), required<DeviceInfo>(o, "device"),
                        optional<std::string>(o, "code")};
}
template <>
PairingDecision read_fields(const Json& o) {
  return PairingDecision{required<bool>(o, "accepted"), optional<std::string>(o, "session_id"),
                         optional<ErrorPayload>(o, "error")};
}
template <>
ConnectionRequest read_fields(const Json& o) {
  return ConnectionRequest{
      required<std::string>(o, "session_id"), required<ConnectionMethod>(o, "method"),
      required<AudioStreamConfig>(o, "audio"), optional<VideoStreamConfig>(o, "video")};
}
template <>
ConnectionStateChanged read_fields(const Json& o) {
  return ConnectionStateChanged{required<std::string>(o, "session_id"),
                                required<SessionState>(o, "state"),
                                optional<std::string>(o, "detail")};
}
template <>
AudioStreamStart read_fields(const Json& o) {
  return AudioStreamStart{required<std::string>(o, "session_id"),
                          required<AudioStreamConfig>(o, "audio")};
}
template <>
AudioStreamStop read_fields(const Json& o) {
  return AudioStreamStop{required<std::string>(o, "session_id"),
                         optional<std::string>(o, "reason")};
}
template <>
AudioFrameMetaMessage read_fields(const Json& o) {
  return AudioFrameMetaMessage{required<AudioFrameMeta>(o, "meta")};
}
template <>
VideoStreamStart read_fields(const Json& o) {
  return VideoStreamStart{required<std::string>(o, "session_id"),
                          required<VideoStreamConfig>(o, "video")};
}
template <>
VideoStreamStop read_fields(const Json& o) {
  return VideoStreamStop{required<std::string>(o, "session_id"),
                         optional<std::string>(o, "reason")};
}
template <>
VideoFrameMetaMessage read_fields(const Json& o) {
  return VideoFrameMetaMessage{required<VideoFrameMeta>(o, "meta")};
}
template <>
MuteChanged read_fields(const Json& o) {
  return MuteChanged{required<std::string>(o, "session_id"), required<bool>(o, "muted")};
}
template <>
Heartbeat read_fields(const Json& o) {
  return Heartbeat{required<std::string>(o, "session_id"), required<std::uint64_t>(o, "sequence")};
}
template <>
Disconnect read_fields(const Json& o) {
  return Disconnect{required<std::string>(o, "session_id"), optional<std::string>(o, "reason")};
}
template <>
ErrorMessage read_fields(const Json& o) {
  // The two helpers are the reverse of the usual pattern: the session may be missing but the error
  // record may not.
  return ErrorMessage{optional<std::string>(o, "session_id"), required<ErrorPayload>(o, "error")};
}

// Taken from the variant, so the tag search and the list of accepted tags grow with PeerMessage
// without a second count to maintain.
constexpr std::size_t kVariantCount = std::variant_size_v<PeerMessage>;

template <std::size_t... I>
PeerMessage read_tagged(std::string_view tag, const Json& body, std::index_sequence<I...>) {
  // Stays empty until a tag matches, which is how an unknown tag is noticed afterwards. If the
  // matching reader throws, the failure leaves from here and no other alternative is tried.
  std::optional<PeerMessage> message;
  // Exactly one alternative's tag can match; the fold stops at it.
  (void)((std::variant_alternative_t<I, PeerMessage>::kTag == tag
              ? (message.emplace(read_fields<std::variant_alternative_t<I, PeerMessage>>(body)),
                 true)
              : false) ||
         ...);
  // The list of accepted tags is built only on this path, in variant order, with index 0 going
  // without the leading comma.
  if (!message) {
    std::string accepted;
    ((accepted +=
      (I == 0 ? "`" : ", `") + std::string(std::variant_alternative_t<I, PeerMessage>::kTag) + "`"),
     ...);
    detail::fail("unknown variant `" + std::string(tag) + "`, expected one of " + accepted);
  }
  // Dereferencing a named optional gives an lvalue, so without the move the whole message would be
  // copied.
  return std::move(*message);
}

PeerMessage read_body(const Json& body) {
  // Checked before the tag is looked up, so a body that is an array or a number is reported as a
  // wrong type and not as lacking its "type" field.
  detail::expect_object(body, "internally tagged enum PeerMessage");
  const auto tag = required<std::string>(body, "type");
  return read_tagged(tag, body, std::make_index_sequence<kVariantCount>{});
}

PeerMessage read_body_of(const Json& body) {
  try {
    return read_body(body);
  } catch (detail::DecodeFailure& failure) {
    // Adds the outermost step of the path. A mute_changed message with a null session_id ends as
    // "body: session_id: invalid type: null, expected a string".
    failure.message = "body: " + failure.message;
    throw;
  }
}

}  // namespace

std::string_view message_tag(const PeerMessage& message) {
  // The visitor sees a const reference, so decay_t strips it down to the struct that holds kTag.
  // The view returned refers to a static constant and outlives the message.
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kTag; }, message);
}

std::expected<std::string, std::string> Envelope::to_json(const Envelope& envelope) {
  Json body = Json::object();
  // Set before the visit so that "type" is the first key of the body. A MuteChanged for session
  // "a" sent at 5 gives
  // {"requestId":null,"sentAtMs":5,"body":{"type":"mute_changed","session_id":"a","muted":true}}.
  body["type"] = std::string(message_tag(envelope.body));
  std::visit([&body](const auto& m) { write_fields(body, m); }, envelope.body);
  Json out = Json::object();
  out["requestId"] = encode(envelope.request_id);
  out["sentAtMs"] = envelope.sent_at_ms;
  // Moved to avoid a deep copy of the tree; body must not be used after this line.
  out["body"] = std::move(body);
  return json::dump(out);
}

std::expected<Envelope, std::string> Envelope::from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    // Syntax errors, duplicate keys and trailing data end here with the parser's own text, before
    // any field is read.
    return std::unexpected(parsed.error());
  }
  // The lambda may hold parsed by reference because guarded runs it at once, while the tree is
  // still alive.
  return detail::guarded<Envelope>([&parsed] {
    const Json& root = *parsed;
    detail::expect_object(root, "struct Envelope");
    // The fields are checked in this order, so a bad requestId hides errors in sentAtMs and in the
    // body.
    auto id = optional<std::string>(root, "requestId");
    const auto sent_at = required<std::uint64_t>(root, "sentAtMs");
    const auto body_it = root.find("body");
    // Looked up by hand because PeerMessage has no Reader for required to use. A null body counts
    // as present and fails later as a wrong type.
    if (body_it == root.end()) {
      detail::fail("missing field `body`");
    }
    auto message = read_body_of(*body_it);
    return Envelope{std::move(id), sent_at, std::move(message)};
  });
}

}  // namespace voxt::protocol
