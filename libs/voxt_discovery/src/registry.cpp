/*
 * Keeps a map of remote peers that changes only when an announcement is stored or stale entries
 * are pruned. An envelope is unpacked into an upsert, which rejects the local device, derives the
 * registry key, makes room in a full table and then stores the candidate with the caller's time.
 * Pruning and its scheduling apply the same age rule to that stored time, so callers must pass
 * times from one clock. Nothing here locks, sends or reads a clock; probes, pairing requests and
 * snapshots are built from copies of the held state.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "voxt_discovery/registry.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::discovery {

using protocol::ConnectionMethod;
using protocol::DeviceCapability;

bool DiscoveryCandidate::supports_method(ConnectionMethod method) const {
  return std::ranges::find(available_methods, method) != available_methods.end();
}

std::string_view DiscoveryError::text() const {
  switch (kind) {
    case Kind::UnexpectedMessage:
      return "unexpected message for discovery registry";
    case Kind::SelfAnnouncement:
      return "local device cannot announce itself as a remote candidate";
  }
  return "unknown discovery registry error";
}

std::string candidate_registry_key(std::string_view device_id,
                                   std::optional<std::string_view> ipv4) {
  if (!ipv4 || device_id.contains('@')) {
    return std::string(device_id);
  }
  auto address = protocol::trim_white_space(*ipv4);
  if (address.empty()) {
    return std::string(device_id);
  }
  std::string key(device_id);
  key += '@';
  key += address;
  return key;
}

std::vector<ConnectionMethod> methods_for_device(const protocol::DeviceInfo& device) {
  static constexpr std::pair<DeviceCapability, ConnectionMethod> kMethodOf[] = {
      {DeviceCapability::AutoDiscovery, ConnectionMethod::AutoDiscovery},
      {DeviceCapability::QrPairing, ConnectionMethod::QrCode},
      {DeviceCapability::PairingCode, ConnectionMethod::PairingCode},
      {DeviceCapability::AutoReconnect, ConnectionMethod::Reconnect},
  };
  std::vector<ConnectionMethod> methods;
  // The outer loop runs over the table, not the peer's list, which fixes the order and removes
  // duplicates: capabilities AutoReconnect, QrPairing, QrPairing give QrCode, Reconnect.
  for (auto [capability, method] : kMethodOf) {
    if (std::ranges::find(device.capabilities, capability) != device.capabilities.end()) {
      methods.push_back(method);
    }
  }
  return methods;
}

protocol::ErrorPayload discovery_timeout_error() {
  return protocol::ErrorPayload{
      .code = protocol::ErrorCode::DiscoveryTimeout,
      .message = "No device was discovered before timeout.",
      .retryable = true,
      .detail = "Fallback to QR or pairing code is recommended.",
  };
}

DiscoveryRegistry::DiscoveryRegistry(protocol::DeviceInfo local_device)
    : local_device_(std::move(local_device)) {}

// Returns a copy, which stays valid after the entry is replaced or pruned. The key must be the
// full registry key; a bare device id does not find an entry stored with an address.
std::optional<DiscoveryCandidate> DiscoveryRegistry::candidate(std::string_view key) const {
  auto found = candidates_.find(key);
  if (found == candidates_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::expected<DiscoveryEvent, DiscoveryError> DiscoveryRegistry::upsert_announcement(
    std::uint64_t now, protocol::DeviceInfo device, protocol::SessionState session_state,
    protocol::NetworkInfo network, std::optional<protocol::ServicePorts> services,
    std::optional<std::string_view> protected_key) {
  // Must compare the announced id before it is overwritten with the registry key below, since a
  // key with an address appended would no longer equal the local id.
  if (device.device_id == local_device_.device_id) {
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::SelfAnnouncement});
  }
  const bool is_fallback = device.device_id.starts_with(kTcpFallbackPrefix);
  auto key = candidate_registry_key(device.device_id, network.ipv4);
  device.device_id = key;
  auto methods = methods_for_device(device);
  // Only used after `network` has been moved into the candidate.
  std::optional<std::string> ip = network.ipv4;
  // Runs before the insert so the table does not pass its limit even briefly. An eviction here,
  // like the fallback removal below, yields no event of its own; the returned event names only the
  // stored key.
  make_room(key, protected_key);

  candidates_.insert_or_assign(key, DiscoveryCandidate{
                                        .device = std::move(device),
                                        .network = std::move(network),
                                        .services = services,
                                        .session_state = session_state,
                                        .available_methods = std::move(methods),
                                        .last_seen_ms = now,
                                    });

  // A real announcement supersedes what a TCP sweep guessed about the same address; the
  // address is taken untrimmed, as the sweep wrote it into the fallback ids.
  if (!is_fallback && ip) {
    const std::string bare = std::string(kTcpFallbackPrefix) + *ip;
    for (const auto& fallback_key : std::array{bare, bare + '@' + *ip}) {
      if (fallback_key != key) {
        candidates_.erase(fallback_key);
      }
    }
  }
  return DiscoveryEvent::upserted(std::move(key));
}

void DiscoveryRegistry::make_room(std::string_view incoming_key,
                                  std::optional<std::string_view> protected_key) {
  // Replacing an existing key does not grow the table, so nothing needs to be evicted for it.
  if (candidates_.size() < kMaxCandidates || candidates_.contains(incoming_key)) {
    return;
  }
  auto stalest = candidates_.end();
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    if (protected_key && it->first == *protected_key) {
      continue;
    }
    // The strict comparison keeps the earlier key on a tie: last-seen times 500, 300, 300 select
    // the second entry.
    if (stalest == candidates_.end() || it->second.last_seen_ms < stalest->second.last_seen_ms) {
      stalest = it;
    }
  }
  if (stalest != candidates_.end()) {
    candidates_.erase(stalest);
  }
}

std::expected<DiscoveryEvent, DiscoveryError> DiscoveryRegistry::ingest_envelope_at(
    const protocol::Envelope& envelope, std::uint64_t now,
    std::optional<std::string_view> protected_key) {
  // Yields null when the envelope body holds another message type, so the table stays untouched.
  const auto* announcement = std::get_if<protocol::DiscoveryAnnouncement>(&envelope.body);
  if (announcement == nullptr) {
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::UnexpectedMessage});
  }
  return upsert_announcement(now, announcement->device, announcement->session_state,
                             announcement->network, announcement->services, protected_key);
}

// Last seen at 1000 with a timeout of 5000 gives 6001: at 6000 the age equals the timeout and
// remove_stale still keeps the entry. The result may already lie in the past if pruning is
// overdue.
std::optional<std::uint64_t> DiscoveryRegistry::next_stale_at(
    std::uint64_t timeout_ms, std::optional<std::string_view> protected_key) const {
  std::optional<std::uint64_t> first;
  for (const auto& [key, candidate] : candidates_) {
    if (protected_key && key == *protected_key) {
      continue;
    }
    // remove_stale drops a candidate once its age exceeds the timeout.
    const auto at = candidate.last_seen_ms > UINT64_MAX - timeout_ms - 1
                        ? UINT64_MAX
                        : candidate.last_seen_ms + timeout_ms + 1;
    if (!first || at < *first) {
      first = at;
    }
  }
  return first;
}

std::vector<DiscoveryEvent> DiscoveryRegistry::remove_stale(
    std::uint64_t now, std::uint64_t timeout_ms, std::optional<std::string_view> protected_key) {
  std::vector<DiscoveryEvent> removed;
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    const auto& [key, candidate] = *it;
    // Unsigned subtraction would wrap to a huge age for a candidate seen later than `now`; with
    // last seen 1200 and `now` 1000 the age is 0 instead.
    const std::uint64_t age = now > candidate.last_seen_ms ? now - candidate.last_seen_ms : 0;
    if ((protected_key && key == *protected_key) || age <= timeout_ms) {
      ++it;
      continue;
    }
    // The event takes its copy of the key before the erase, because `key` refers into the map node
    // that the erase destroys.
    removed.push_back(DiscoveryEvent::removed(key));
    it = candidates_.erase(it);
  }
  return removed;
}

protocol::Envelope DiscoveryRegistry::build_probe(std::uint64_t now) const {
  return protocol::Envelope::make(now, protocol::DiscoveryProbe{.from = local_device_});
}

protocol::Envelope DiscoveryRegistry::build_pairing_request(std::uint64_t now,
                                                            ConnectionMethod method,
                                                            std::optional<std::string> code) const {
  return protocol::Envelope::make(
      now,
      protocol::PairingRequest{.method = method, .device = local_device_, .code = std::move(code)});
}

DiscoverySnapshot DiscoveryRegistry::snapshot() const {
  DiscoverySnapshot snapshot{.local_device = local_device_, .candidates = {}};
  snapshot.candidates.reserve(candidates_.size());
  // Walking the map gives the key order that the snapshot promises.
  for (const auto& [key, candidate] : candidates_) {
    snapshot.candidates.push_back(candidate);
  }
  return snapshot;
}

}  // namespace voxt::discovery
