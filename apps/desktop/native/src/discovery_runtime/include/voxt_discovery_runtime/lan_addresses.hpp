// Which local IPv4 addresses face the LAN, and where discovery broadcasts go. The filters and
// the target computation are pure; only list_usable_lan_ipv4s() and the one-argument
// discovery_broadcast_targets() ask the system (a route look-up that sends nothing).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_net/address.hpp"

namespace voxt::discovery_runtime {

// The local address the system picks towards these, in this order, is what we call our LAN
// address. A UDP connect only selects a route; nothing is sent to them.
inline constexpr std::array<std::string_view, 3> kRouteLookupDestinations{
    "8.8.8.8:80", "1.1.1.1:80", "10.255.255.255:9"};

// IPv4 and none of: multicast (224-239.x.x.x), link-local 169.254.x.x, 0.0.0.0, 127.x.x.x,
// 255.255.255.255.
bool is_usable_lan_ipv4(const net::IpAddress& address);

// The usable addresses among route look-up results (absent = the look-up failed), as dotted
// text, each once, in the order given.
std::vector<std::string> usable_lan_ipv4s(
    std::span<const std::optional<net::IpAddress>> route_local_addresses);

// At most three texts, recomputed on every call (addresses come and go with Wi-Fi).
std::vector<std::string> list_usable_lan_ipv4s();

// 255.255.255.255:38217 first, then the /24 broadcast (a.b.c.255:38217) of the preferred
// address and of every other usable address, each once. Texts that are not four dot-separated
// parts, or whose broadcast does not parse, are skipped.
std::vector<net::SocketAddress> discovery_broadcast_targets(
    std::optional<std::string_view> preferred, std::span<const std::string> usable);
// The same with the system's usable addresses.
std::vector<net::SocketAddress> discovery_broadcast_targets(
    std::optional<std::string_view> preferred);

// Splits at every '.' (empty parts kept).
std::vector<std::string_view> dotted_parts(std::string_view text);

}  // namespace voxt::discovery_runtime
