// The session core: who this device is, which peers were discovered, which one is selected and
// the state of the session. A pure state machine: callers pass the time (milliseconds since the
// Unix epoch) and send the envelopes it returns. Not synchronised; the owner holds one lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxt_core/core_error.hpp"
#include "voxt_discovery/registry.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/json_codec.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::core {

struct SessionModel {
  protocol::SessionState state = protocol::SessionState::Idle;
  std::optional<std::string> selected_device_id;  // registry key of the chosen peer
  std::optional<std::string> session_id;          // replaced by a later pairing, never cleared
  std::optional<protocol::ConnectionMethod> method;
  bool muted = false;
  std::optional<protocol::ErrorPayload> last_error;
  bool operator==(const SessionModel&) const = default;
};

// A deep copy of the manager for the user interface and the headless host.
struct CoreSnapshot {
  protocol::DeviceInfo local_device;
  discovery::DiscoverySnapshot discovery;
  SessionModel session;
  bool operator==(const CoreSnapshot&) const = default;
};

// States in which a session with the selected peer is being set up or is running: that peer
// is protected from pruning, and a desktop turns other phones away.
bool session_under_way(protocol::SessionState state);
// Connected or muted: media may flow, and the paired peer's address is the media peer.
bool session_live(protocol::SessionState state);
// Idle, disconnected or in error: a phone waiting for its session knows it will not come.
bool session_over(protocol::SessionState state);

// Every refused operation returns its error and leaves every field as it was.
class ConnectionManager {
 public:
  explicit ConnectionManager(protocol::DeviceInfo local_device);

  const protocol::DeviceInfo& local_device() const { return local_device_; }
  const discovery::DiscoveryRegistry& discovery() const { return discovery_; }
  const SessionModel& session() const { return session_; }
  protocol::SessionState state() const { return session_.state; }
  std::optional<discovery::DiscoveryCandidate> candidate(std::string_view key) const {
    return discovery_.candidate(key);
  }

  // Enters `discovering` from any state; the probe is for the caller's records, the discovery
  // runtime broadcasts its own.
  std::pair<protocol::Envelope, CoreEvent> start_discovery(std::uint64_t now);

  // Phone side: chooses a discovered peer and builds the pairing request to send to it.
  std::expected<std::pair<protocol::Envelope, CoreEvent>, CoreError> select_candidate(
      std::string_view key, protocol::ConnectionMethod method, std::uint64_t now,
      std::optional<std::string> code);

  // Desktop side: the same choice for a peer whose pairing request was just ingested.
  std::expected<void, CoreError> accept_incoming_peer(std::string_view key,
                                                      protocol::ConnectionMethod method);

  std::expected<CoreEvent, CoreError> apply_pairing_decision(
      bool accepted, std::optional<std::string> session_id,
      std::optional<protocol::ErrorPayload> error);

  // Applies a session message from the peer: connection state, mute, disconnect or error.
  std::expected<CoreEvent, CoreError> apply_peer_message(const protocol::PeerMessage& message);

  std::expected<void, CoreError> validate_session_id(std::string_view id) const;

  std::expected<protocol::Envelope, CoreError> set_muted(std::uint64_t now, bool muted);
  std::expected<protocol::Envelope, CoreError> request_disconnect(
      std::uint64_t now, std::optional<std::string> reason);
  CoreEvent fail_with_error(protocol::ErrorPayload error);
  // The peer went without a disconnect (its connection ended, or it fell silent): the session
  // ends as if it had said goodbye, `disconnected`, with `notice` as the session's last error so
  // that the user is told why.
  CoreEvent peer_left(protocol::ErrorPayload notice);

  // Drops quiet peers; the selected one survives while a session with it is under way.
  std::vector<discovery::DiscoveryEvent> prune_stale_candidates(std::uint64_t now,
                                                                std::uint64_t timeout_ms);
  // When prune_stale_candidates would next drop a peer; nullopt when none could go.
  std::optional<std::uint64_t> next_stale_at(std::uint64_t timeout_ms) const;

  // The sender's clock becomes the candidate's last-seen time.
  std::expected<discovery::DiscoveryEvent, CoreError> ingest_discovery_envelope(
      const protocol::Envelope& envelope);
  // Keeps the selection on the same peer when a real announcement replaces the fallback entry
  // it pointed at.
  std::expected<discovery::DiscoveryEvent, CoreError> ingest_discovery_envelope_at(
      const protocol::Envelope& envelope, std::uint64_t now);

  CoreSnapshot snapshot() const;

 private:
  std::expected<void, CoreError> choose_peer(std::string_view key,
                                             protocol::ConnectionMethod method);
  std::optional<std::string> selected_address() const;
  // The candidate a session is being set up or run with: never pruned, never evicted.
  std::optional<std::string_view> protected_key() const;

  protocol::DeviceInfo local_device_;
  discovery::DiscoveryRegistry discovery_;
  SessionModel session_;
};

// JSON forms, keys in declaration order.
protocol::json::Json encode(const SessionModel& session);
protocol::json::Json encode(const CoreSnapshot& snapshot);

}  // namespace voxt::core
