/*
 * Runs one peer session as a state machine around a session model and a registry of discovered
 * candidates. Announcements fill the registry, choosing a candidate enters Pairing, an accepted
 * decision stores the session id and enters Connecting, and peer messages that carry that id drive
 * the state afterwards. Refusals are returned as CoreError values before the session model is
 * written, so a refused call leaves the session as it was. Nothing here sends data or reads a
 * clock: times come in as arguments, and envelopes and events go back to the caller.
 */
#include "voxt_core/connection_manager.hpp"

#include <utility>

#include "voxt_protocol/text.hpp"

namespace voxt::core {

using protocol::ConnectionMethod;
using protocol::Envelope;
using protocol::SessionState;

namespace {

std::unexpected<CoreError> refuse(CoreError::Kind kind) {
  return std::unexpected(CoreError{std::move(kind)});
}

std::unexpected<CoreError> invalid_transition(SessionState state, std::string_view operation) {
  return refuse(CoreError::InvalidTransition{state, std::string(operation)});
}

protocol::ErrorPayload default_rejection() {
  return protocol::ErrorPayload{
      .code = protocol::ErrorCode::PairingRejected,
      .message = "Pairing was rejected by peer.",
      .retryable = true,
      .detail = std::nullopt,
  };
}

}  // namespace

// Pairing counts although no session id may exist yet, because protected_key relies on this to
// keep the chosen peer in the registry from the moment it is selected.
bool session_under_way(SessionState state) {
  switch (state) {
    case SessionState::Pairing:
    case SessionState::Connecting:
    case SessionState::Connected:
    case SessionState::Muted:
    case SessionState::Reconnecting:
      return true;
    default:
      return false;
  }
}

bool session_live(SessionState state) {
  return state == SessionState::Connected || state == SessionState::Muted;
}

// Discovering is neither over nor under way, so the negation of one predicate cannot replace the
// other.
bool session_over(SessionState state) {
  return state == SessionState::Idle || state == SessionState::Disconnected ||
         state == SessionState::Error;
}

// The parameter is copied once and then moved. Members initialise in declaration order, so
// local_device_ has to be declared before discovery_, or it would copy a moved-from device.
ConnectionManager::ConnectionManager(protocol::DeviceInfo local_device)
    : local_device_(local_device), discovery_(std::move(local_device)) {}

// The view points into selected_device_id, so it must not be used after the selection is
// reassigned.
std::optional<std::string_view> ConnectionManager::protected_key() const {
  if (session_under_way(session_.state) && session_.selected_device_id) {
    return *session_.selected_device_id;
  }
  return std::nullopt;
}

// Accepted from any state. Selection, session id and mute flag stay, but the selected peer loses
// its protection from pruning because Discovering is not under way.
std::pair<Envelope, CoreEvent> ConnectionManager::start_discovery(std::uint64_t now) {
  const auto previous = session_.state;
  session_.state = SessionState::Discovering;
  return {discovery_.build_probe(now),
          CoreEvent{CoreEvent::StateChanged{previous, SessionState::Discovering}}};
}

// Shared by outgoing and incoming pairing. Both checks come before the first write. The session id
// and the mute flag of an earlier session are left alone.
std::expected<void, CoreError> ConnectionManager::choose_peer(std::string_view key,
                                                              ConnectionMethod method) {
  auto candidate = discovery_.candidate(key);
  if (!candidate) {
    return refuse(CoreError::CandidateNotFound{std::string(key)});
  }
  if (!candidate->supports_method(method)) {
    return refuse(CoreError::UnsupportedMethod{std::string(key), method});
  }
  session_.selected_device_id = std::string(key);
  session_.method = method;
  session_.last_error.reset();
  session_.state = SessionState::Pairing;
  return {};
}

std::expected<std::pair<Envelope, CoreEvent>, CoreError> ConnectionManager::select_candidate(
    std::string_view key, ConnectionMethod method, std::uint64_t now,
    std::optional<std::string> code) {
  if (auto chosen = choose_peer(key, method); !chosen) {
    return std::unexpected(std::move(chosen.error()));
  }
  return std::pair{discovery_.build_pairing_request(now, method, std::move(code)),
                   CoreEvent{CoreEvent::CandidateSelected{std::string(key)}}};
}

std::expected<void, CoreError> ConnectionManager::accept_incoming_peer(std::string_view key,
                                                                       ConnectionMethod method) {
  return choose_peer(key, method);
}

std::expected<CoreEvent, CoreError> ConnectionManager::apply_pairing_decision(
    bool accepted, std::optional<std::string> session_id,
    std::optional<protocol::ErrorPayload> error) {
  const auto previous = session_.state;
  // Discovering is allowed besides Pairing, so a decision can be applied without a selected
  // candidate.
  if (previous != SessionState::Discovering && previous != SessionState::Pairing) {
    return invalid_transition(previous, "apply_pairing_decision");
  }
  if (!accepted) {
    // The session id argument is ignored on a rejection, and an id stored earlier stays.
    session_.last_error = error ? std::move(*error) : default_rejection();
    session_.state = SessionState::Error;
    session_.muted = false;
    return CoreEvent{CoreEvent::Failed{}};
  }
  // Trimming serves the blank test alone, so an id of spaces is refused while " s1 " passes.
  if (!session_id || protocol::trim_white_space(*session_id).empty()) {
    return refuse(CoreError::MissingSessionId{});
  }
  // Kept exactly as the peer wrote it: later messages must repeat it byte for byte.
  session_.session_id = std::move(session_id);
  session_.last_error.reset();
  session_.state = SessionState::Connecting;
  return CoreEvent{CoreEvent::StateChanged{previous, SessionState::Connecting}};
}

// An exact comparison without trimming or case folding: with "s1" stored, both " s1" and "S1" are
// mismatches.
std::expected<void, CoreError> ConnectionManager::validate_session_id(std::string_view id) const {
  if (!session_.session_id) {
    return refuse(CoreError::MissingSessionId{});
  }
  if (id != *session_.session_id) {
    return refuse(CoreError::SessionMismatch{std::string(id), *session_.session_id});
  }
  return {};
}

std::expected<CoreEvent, CoreError> ConnectionManager::apply_peer_message(
    const protocol::PeerMessage& message) {
  const auto previous = session_.state;

  if (const auto* changed = std::get_if<protocol::ConnectionStateChanged>(&message)) {
    if (auto valid = validate_session_id(changed->session_id); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // The peer's state is taken over whatever the previous one was. The mute flag is not touched,
    // so it can stay true when a muted session goes to Idle.
    session_.state = changed->state;
    if (changed->state == SessionState::Connected) {
      return CoreEvent{CoreEvent::SessionEstablished{changed->session_id}};
    }
    return CoreEvent{CoreEvent::StateChanged{previous, changed->state}};
  }

  if (const auto* mute = std::get_if<protocol::MuteChanged>(&message)) {
    if (auto valid = validate_session_id(mute->session_id); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    session_.muted = mute->muted;
    session_.state = mute->muted ? SessionState::Muted : SessionState::Connected;
    return CoreEvent{CoreEvent::MuteUpdated{mute->muted}};
  }

  if (const auto* disconnect = std::get_if<protocol::Disconnect>(&message)) {
    if (auto valid = validate_session_id(disconnect->session_id); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    session_.state = SessionState::Disconnected;
    session_.muted = false;
    return CoreEvent{CoreEvent::Disconnected{}};
  }

  if (const auto* failure = std::get_if<protocol::ErrorMessage>(&message)) {
    // An error that names no session (e.g. sent before pairing finished) still applies.
    if (failure->session_id) {
      if (auto valid = validate_session_id(*failure->session_id); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
    session_.last_error = failure->error;
    session_.state = SessionState::Error;
    session_.muted = false;
    return CoreEvent{CoreEvent::Failed{}};
  }

  // Reached by message kinds without a branch above, whatever session id they carry.
  return invalid_transition(previous, "apply_peer_message");
}

std::expected<Envelope, CoreError> ConnectionManager::set_muted(std::uint64_t now, bool muted) {
  if (session_.state != SessionState::Connected && session_.state != SessionState::Muted) {
    return invalid_transition(session_.state, "set_muted");
  }
  if (!session_.session_id) {
    return refuse(CoreError::MissingSessionId{});
  }
  session_.muted = muted;
  session_.state = muted ? SessionState::Muted : SessionState::Connected;
  return Envelope::make(now, protocol::MuteChanged{*session_.session_id, muted});
}

// Needs a session id but no particular state. The id is kept afterwards, so later messages from
// the same session still validate.
std::expected<Envelope, CoreError> ConnectionManager::request_disconnect(
    std::uint64_t now, std::optional<std::string> reason) {
  if (!session_.session_id) {
    return refuse(CoreError::MissingSessionId{});
  }
  session_.state = SessionState::Disconnected;
  session_.muted = false;
  return Envelope::make(now, protocol::Disconnect{*session_.session_id, std::move(reason)});
}

CoreEvent ConnectionManager::fail_with_error(protocol::ErrorPayload error) {
  session_.last_error = std::move(error);
  session_.state = SessionState::Error;
  session_.muted = false;
  return CoreEvent{CoreEvent::Failed{}};
}

// Ends in Disconnected rather than Error, yet still records the notice as the last error.
CoreEvent ConnectionManager::peer_left(protocol::ErrorPayload notice) {
  session_.last_error = std::move(notice);
  session_.state = SessionState::Disconnected;
  session_.muted = false;
  return CoreEvent{CoreEvent::Disconnected{}};
}

std::vector<discovery::DiscoveryEvent> ConnectionManager::prune_stale_candidates(
    std::uint64_t now, std::uint64_t timeout_ms) {
  return discovery_.remove_stale(now, timeout_ms, protected_key());
}

std::optional<std::uint64_t> ConnectionManager::next_stale_at(std::uint64_t timeout_ms) const {
  return discovery_.next_stale_at(timeout_ms, protected_key());
}

std::expected<discovery::DiscoveryEvent, CoreError> ConnectionManager::ingest_discovery_envelope(
    const Envelope& envelope) {
  // Uses the sender's timestamp as the time of sighting. Callers that want their own clock use the
  // _at variant.
  return ingest_discovery_envelope_at(envelope, envelope.sent_at_ms);
}

// The address the selected peer is known by: its announced address while the registry holds
// it, otherwise what its key says (`id@ip`, or a bare fallback id `tcp-<ip>`).
std::optional<std::string> ConnectionManager::selected_address() const {
  if (!session_.selected_device_id) {
    return std::nullopt;
  }
  const std::string_view key = *session_.selected_device_id;
  if (auto found = discovery_.candidates().find(key);
      found != discovery_.candidates().end() && found->second.network.ipv4) {
    return found->second.network.ipv4;
  }
  if (auto at = key.rfind('@'); at != std::string_view::npos) {
    auto address = protocol::trim_white_space(key.substr(at + 1));
    if (!address.empty()) {
      return std::string(address);
    }
  }
  if (key.starts_with(discovery::kTcpFallbackPrefix)) {
    auto address = protocol::trim_white_space(key.substr(discovery::kTcpFallbackPrefix.size()));
    // A key whose part after the last '@' is blank falls through to here. The '@' test keeps such
    // a remainder from passing as an address.
    if (!address.empty() && !address.contains('@')) {
      return std::string(address);
    }
  }
  return std::nullopt;
}

std::expected<discovery::DiscoveryEvent, CoreError> ConnectionManager::ingest_discovery_envelope_at(
    const Envelope& envelope, std::uint64_t now) {
  // Read before the ingest, which may drop the selected entry and with it the announced address.
  const auto remembered = selected_address();
  // Passing the protected key keeps the peer of a running session from being evicted when the
  // registry is full.
  auto event = discovery_.ingest_envelope_at(envelope, now, protected_key());
  if (!event) {
    return refuse(CoreError::Discovery{event.error()});
  }
  const auto& selected = session_.selected_device_id;
  if (event->kind == discovery::DiscoveryEvent::Kind::CandidateUpserted && selected && remembered &&
      !discovery_.candidates().contains(*selected)) {
    // Dereferenced without a check: this relies on an upsert event naming a key that is in the
    // table.
    const auto& replacement = discovery_.candidates().find(event->key)->second;
    if (replacement.network.ipv4 == remembered) {
      session_.selected_device_id = event->key;
    }
  }
  return *event;
}

CoreSnapshot ConnectionManager::snapshot() const {
  return CoreSnapshot{
      .local_device = local_device_,
      .discovery = discovery_.snapshot(),
      .session = session_,
  };
}

}  // namespace voxt::core
