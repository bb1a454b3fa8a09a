// The TCP fallback: where UDP broadcast does not get through (client isolation, a firewall
// on the desktop), a phone knocks on the control port of every host of its /24 networks and
// asks each host that answers for its announcement by unicast probe. Blocks for about one
// second per /24 (254 hosts, at most 32 concurrent attempts of 120 ms).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_core/connection_manager.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::discovery_runtime {

// One local /24: its first three parts ("192.168.1") and the host numbers we hold in it.
struct SweepGroup {
  std::string prefix;
  std::vector<std::uint8_t> own_hosts;

  // 1 to 254 ascending, without our own.
  std::vector<std::uint8_t> hosts() const;
  bool operator==(const SweepGroup&) const = default;
};

// Groups addresses by /24 in first-seen order. An address counts only with exactly four
// dot-separated parts and a decimal fourth part from 0 to 255.
std::vector<SweepGroup> group_by_subnet24(std::span<const std::string> addresses);

// Consecutive chunks of max(1, ceil(n / 32)) hosts: at most 32 chunks, one worker each.
std::vector<std::vector<std::uint8_t>> split_into_chunks(std::span<const std::uint8_t> hosts);

// Tries TCP 38218 on every host of every group, all groups at once, and returns the addresses
// that accepted, in the order they were found. Connections are closed at once.
std::vector<std::string> sweep_control_port(std::span<const SweepGroup> groups);

// Sends a unicast probe to <address>:38217 and waits up to 400 ms for that host's
// announcement. Any failure gives nothing.
std::optional<protocol::Envelope> resolve_desktop_via_udp(std::string_view address,
                                                          const protocol::DeviceInfo& local,
                                                          std::uint64_t now_ms);

// The addresses of the candidates the manager knows, which the fallback skips.
std::set<std::string, std::less<>> known_candidate_addresses(
    const core::ConnectionManager& manager);

// The whole fallback: sweep, skip the `known` addresses, resolve or synthesise. Blocks for about
// a second: the discovery runtime runs it on a worker thread of its own, holding no lock.
std::vector<protocol::Envelope> tcp_fallback_announcements(
    const std::set<std::string, std::less<>>& known, const protocol::DeviceInfo& local,
    std::uint64_t now_ms);

}  // namespace voxt::discovery_runtime
