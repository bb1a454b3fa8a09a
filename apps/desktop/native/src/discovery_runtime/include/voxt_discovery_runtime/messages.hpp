// The envelopes discovery sends and the repairs it makes to those it receives. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voxt_net/address.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::discovery_runtime {

inline constexpr std::string_view kAnnouncementNetworkName = "LAN Discovery";
inline constexpr std::string_view kFallbackNetworkName = "LAN TCP Fallback";

protocol::Envelope probe_envelope(const protocol::DeviceInfo& local, std::uint64_t now_ms);

// An idle device on "LAN Discovery" (lan_wifi) with the given address and ports.
protocol::Envelope announcement_envelope(const protocol::DeviceInfo& local,
                                         const protocol::ServicePorts& services,
                                         std::optional<std::string> ipv4, std::uint64_t now_ms);

// The address an announcement claims: the first usable LAN address, else the socket's own
// local address unless it is unspecified, else none.
std::optional<std::string> announcement_ipv4(std::span<const std::string> usable,
                                             const std::optional<net::SocketAddress>& socket_local);

// A peer that could not tell its own address (null, "", "127.0.0.1", "0.0.0.0") gets the
// address its datagram came from, when that is a unicast IPv4 address other than loopback and
// 0.0.0.0. Any other claimed address is kept, even when it differs from the sender.
void fill_ipv4_from_sender(protocol::NetworkInfo& network, const net::SocketAddress& sender);

// What a host that accepts TCP on the control port, but does not answer a probe, is offered
// as: device "tcp-<address>", "Desktop (<address>)", ports 38218 / 38219.
protocol::Envelope synthetic_tcp_fallback_announcement(std::string_view address,
                                                       std::uint64_t now_ms);

}  // namespace voxt::discovery_runtime
