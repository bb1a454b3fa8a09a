// What this host's addresses are: per interface, and towards a given destination.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "voxt_net/address.hpp"
#include "voxt_net/error.hpp"

namespace voxt::net {

// The local address the system would use to reach `target` (a UDP socket bound to the
// unspecified address of the target's family is connected to it and its local address read;
// nothing is sent). Fails when there is no route.
std::expected<IpAddress, NetError> local_address_for_route(const SocketAddress& target);
// Same, towards port 9 of `target`.
std::expected<IpAddress, NetError> local_address_for_route(const IpAddress& target);

struct InterfaceAddress {
  std::string interface_name;
  IpAddress address;
  std::optional<IpAddress> netmask;
  std::optional<IpAddress> broadcast;
  bool up = false;
  bool loopback = false;
};

// Every IPv4 address of every interface, in the order the system lists them.
std::expected<std::vector<InterfaceAddress>, NetError> list_ipv4_interfaces();

}  // namespace voxt::net
