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

// An announcement's address is where its datagram came from: a peer can name only itself,
// never another host of the LAN. The sender's address replaces whatever the peer claimed when
// it is an IPv4 address other than 0.0.0.0, multicast or broadcast (loopback included: such a
// peer runs on this host); from any other sender the announcement keeps no address. Returns
// the claim when it named a different address, for the caller to report; a claim that only
// says the peer could not tell (null, blank, "127.0.0.1", "0.0.0.0") is never reported.
std::optional<std::string> take_sender_ipv4(protocol::NetworkInfo& network,
                                            const net::SocketAddress& sender);

// What a host that accepts TCP on the control port, but does not answer a probe, is offered
// as: device "tcp-<address>", "Desktop (<address>)", ports 38218 / 38219.
protocol::Envelope synthetic_tcp_fallback_announcement(std::string_view address,
                                                       std::uint64_t now_ms);

}  // namespace voxt::discovery_runtime
