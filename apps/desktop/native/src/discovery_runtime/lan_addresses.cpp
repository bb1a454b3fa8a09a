/*
 * Turns the machine's routes into the IPv4 addresses and broadcast targets that discovery works
 * with. The local address the system would use towards each of a fixed list of destinations is
 * looked up, and the answers are filtered and stripped of repeats. From such a list, or from a
 * preferred address as well, the subnet broadcast of each /24 is derived. Order carries through,
 * because callers take the first usable address as the main one. The module's logger lives here
 * too and is the only lasting state.
 */
#include "voxt_discovery_runtime/lan_addresses.hpp"

#include <algorithm>

#include "log.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/interfaces.hpp"

namespace voxt::discovery_runtime {

namespace detail {

// The static is initialised once, on the first call, even when several threads make that call
// together.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("discovery_runtime");
  return logger;
}

}  // namespace detail

bool is_usable_lan_ipv4(const net::IpAddress& address) {
  if (!address.is_v4()) {
    return false;
  }
  return !address.is_multicast() && !address.is_link_local() && !address.is_unspecified() &&
         !address.is_loopback() && !address.is_broadcast();
}

std::vector<std::string> usable_lan_ipv4s(
    std::span<const std::optional<net::IpAddress>> route_local_addresses) {
  std::vector<std::string> result;
  for (const auto& address : route_local_addresses) {
    if (!address || !is_usable_lan_ipv4(*address)) {
      continue;
    }
    auto text = address->to_string();
    // Several destinations often share one route and so give the same address; the first
    // occurrence keeps its place.
    if (std::ranges::find(result, text) == result.end()) {
      result.push_back(std::move(text));
    }
  }
  return result;
}

std::vector<std::string> list_usable_lan_ipv4s() {
  std::vector<std::optional<net::IpAddress>> found;
  for (const auto destination : kRouteLookupDestinations) {
    auto target = net::SocketAddress::parse(destination);
    if (!target) {
      continue;
    }
    if (auto local = net::local_address_for_route(*target)) {
      found.emplace_back(*local);
    }
  }
  return usable_lan_ipv4s(found);
}

// Gives at least one part: an empty text yields one empty part, and "1..2" an empty middle one.
// The parts are views into `text`, so its storage must outlive them.
std::vector<std::string_view> dotted_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

std::vector<net::SocketAddress> discovery_broadcast_targets(
    std::optional<std::string_view> preferred, std::span<const std::string> usable) {
  // The limited broadcast comes first and is there even when no address is known.
  std::vector<net::SocketAddress> targets{
      net::SocketAddress(net::IpAddress::broadcast_v4(), kDiscoveryPort)};
  std::vector<std::string_view> candidates;
  if (preferred) {
    candidates.push_back(*preferred);
  }
  for (const auto& address : usable) {
    if (std::ranges::find(candidates, std::string_view(address)) == candidates.end()) {
      candidates.push_back(address);
    }
  }
  // Every address is taken for a /24: the mask is not asked for, and home networks are /24.
  for (const auto candidate : candidates) {
    const auto parts = dotted_parts(candidate);
    if (parts.size() != 4) {
      continue;
    }
    std::string text;
    text.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
    text.append(".255:").append(std::to_string(kDiscoveryPort));
    auto target = net::SocketAddress::parse(text);
    if (target && std::ranges::find(targets, *target) == targets.end()) {
      targets.push_back(*target);
    }
  }
  return targets;
}

std::vector<net::SocketAddress> discovery_broadcast_targets(
    std::optional<std::string_view> preferred) {
  const auto usable = list_usable_lan_ipv4s();
  return discovery_broadcast_targets(preferred, usable);
}

}  // namespace voxt::discovery_runtime
