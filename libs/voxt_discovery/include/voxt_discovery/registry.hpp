// The table of peers this device has heard of, keyed by device id and address. Pure logic:
// the caller passes the time (milliseconds since the Unix epoch) and sends what is built here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/json_codec.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::discovery {

// One discovered peer. `device.device_id` holds the registry key, not the announced id.
struct DiscoveryCandidate {
  protocol::DeviceInfo device;
  protocol::NetworkInfo network;
  std::optional<protocol::ServicePorts> services;
  protocol::SessionState session_state = protocol::SessionState::Idle;
  std::vector<protocol::ConnectionMethod> available_methods;
  std::uint64_t last_seen_ms = 0;

  bool supports_method(protocol::ConnectionMethod method) const;
  bool operator==(const DiscoveryCandidate&) const = default;
};

// A deep copy of the registry; candidates in byte-wise key order.
struct DiscoverySnapshot {
  protocol::DeviceInfo local_device;
  std::vector<DiscoveryCandidate> candidates;
  bool operator==(const DiscoverySnapshot&) const = default;
};

// What one change did to the table.
struct DiscoveryEvent {
  enum class Kind {
    CandidateUpserted,  // added or replaced
    CandidateRemoved,   // dropped as stale
  };
  Kind kind = Kind::CandidateUpserted;
  std::string key;

  static DiscoveryEvent upserted(std::string key) {
    return {Kind::CandidateUpserted, std::move(key)};
  }
  static DiscoveryEvent removed(std::string key) {
    return {Kind::CandidateRemoved, std::move(key)};
  }
  bool operator==(const DiscoveryEvent&) const = default;
};

struct DiscoveryError {
  enum class Kind { UnexpectedMessage, SelfAnnouncement };
  Kind kind = Kind::UnexpectedMessage;

  std::string_view text() const;
  bool operator==(const DiscoveryError&) const = default;
};

using CandidateMap = std::map<std::string, DiscoveryCandidate, std::less<>>;

// Device ids the LAN discovery runtime gives to peers it found by a TCP sweep or a manual
// address, before any real announcement from them arrived: the prefix, then the address.
inline constexpr std::string_view kTcpFallbackPrefix = "tcp-";

// The table holds at most this many candidates: a flood of forged announcements costs a
// bounded amount of memory, while a real LAN never comes near it.
inline constexpr std::size_t kMaxCandidates = 256;

// `device_id@ipv4` (ipv4 trimmed) when the address is non-blank and the id holds no `@`;
// the id unchanged otherwise, so a key is never re-keyed twice.
std::string candidate_registry_key(std::string_view device_id,
                                   std::optional<std::string_view> ipv4);

// Connection methods a peer allows, in the fixed order auto discovery, QR code, pairing code,
// reconnect; each at most once.
std::vector<protocol::ConnectionMethod> methods_for_device(const protocol::DeviceInfo& device);

// Reported when a search ends without finding anybody.
protocol::ErrorPayload discovery_timeout_error();

class DiscoveryRegistry {
 public:
  explicit DiscoveryRegistry(protocol::DeviceInfo local_device);

  const protocol::DeviceInfo& local_device() const { return local_device_; }
  const CandidateMap& candidates() const { return candidates_; }
  std::optional<DiscoveryCandidate> candidate(std::string_view key) const;

  // Stores the announced peer under its registry key, replacing any earlier entry with that
  // key, and drops the synthetic TCP fallback entries of the same address. A new key in a
  // full table first evicts the stalest candidate other than `protected_key` (ties: the first
  // in key order).
  std::expected<DiscoveryEvent, DiscoveryError> upsert_announcement(
      std::uint64_t now, protocol::DeviceInfo device, protocol::SessionState session_state,
      protocol::NetworkInfo network, std::optional<protocol::ServicePorts> services,
      std::optional<std::string_view> protected_key = std::nullopt);

  // Accepts only announcements; `now`, not the envelope's send time, becomes the last-seen time.
  std::expected<DiscoveryEvent, DiscoveryError> ingest_envelope_at(
      const protocol::Envelope& envelope, std::uint64_t now,
      std::optional<std::string_view> protected_key = std::nullopt);

  // Drops candidates last seen more than `timeout_ms` before `now` (one seen later than `now`
  // counts as fresh), except the protected key. Events come in key order.
  std::vector<DiscoveryEvent> remove_stale(std::uint64_t now, std::uint64_t timeout_ms,
                                           std::optional<std::string_view> protected_key);
  // The first time at which remove_stale would drop a candidate (the protected key aside), or
  // nullopt when none could go: when a sleeping owner must next prune.
  std::optional<std::uint64_t> next_stale_at(std::uint64_t timeout_ms,
                                             std::optional<std::string_view> protected_key) const;

  protocol::Envelope build_probe(std::uint64_t now) const;
  protocol::Envelope build_pairing_request(std::uint64_t now, protocol::ConnectionMethod method,
                                           std::optional<std::string> code) const;

  DiscoverySnapshot snapshot() const;

 private:
  void make_room(std::string_view incoming_key, std::optional<std::string_view> protected_key);

  protocol::DeviceInfo local_device_;
  CandidateMap candidates_;
};

// JSON forms for the user interface, keys in declaration order.
protocol::json::Json encode(const DiscoveryCandidate& candidate);
protocol::json::Json encode(const DiscoverySnapshot& snapshot);

}  // namespace voxt::discovery
