/*
 * Answers two questions about local addresses by asking the kernel. For a route, it binds a
 * temporary UDP socket, connects it and reads back the address the kernel picked; the socket
 * closes on return. For the listing, it walks the getifaddrs list and copies each IPv4 entry into
 * a value of its own, so the result outlives the system's list.
 */
#include "voxt_net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "socket_util.hpp"
#include "voxt_net/udp.hpp"

namespace voxt::net {
namespace {

constexpr std::uint16_t kRoutePort = 9;  // discard; never contacted, a UDP connect sends nothing

std::optional<IpAddress> ipv4_of(const sockaddr* address) {
  // The null check comes first because getifaddrs leaves the address null for an interface that
  // has none.
  if (address == nullptr || address->sa_family != AF_INET) {
    return std::nullopt;
  }
  sockaddr_in v4{};
  std::memcpy(&v4, address, sizeof v4);
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &v4.sin_addr, octets.size());
  return IpAddress::v4(octets);
}

}  // namespace

std::expected<IpAddress, NetError> local_address_for_route(const SocketAddress& target) {
  const IpAddress any = target.is_v4() ? IpAddress::unspecified_v4() : IpAddress::v6({});
  auto socket = UdpSocket::bind(SocketAddress(any, 0));
  if (!socket) {
    return std::unexpected(socket.error());
  }
  // The connect must precede local_address(): until then the socket is bound to the unspecified
  // address, and that is what would be read.
  if (auto connected = socket->connect(target); !connected) {
    return std::unexpected(connected.error());
  }
  auto local = socket->local_address();
  if (!local) {
    return std::unexpected(local.error());
  }
  return local->ip();
}

std::expected<IpAddress, NetError> local_address_for_route(const IpAddress& target) {
  return local_address_for_route(SocketAddress(target, kRoutePort));
}

std::expected<std::vector<InterfaceAddress>, NetError> list_ipv4_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) < 0) {
    return std::unexpected(detail::last_error());
  }
  // Frees the list on every way out, including an exception from a growing vector.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<InterfaceAddress> result;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const auto address = ipv4_of(entry->ifa_addr);
    if (!address) {
      continue;
    }
    InterfaceAddress item;
    item.interface_name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = *address;
    item.netmask = ipv4_of(entry->ifa_netmask);
    // The broadcast field shares storage with the point-to-point peer address, so the flag decides
    // whether it may be read as a broadcast.
    if ((entry->ifa_flags & IFF_BROADCAST) != 0) {
      item.broadcast = ipv4_of(entry->ifa_broadaddr);
    }
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    result.push_back(std::move(item));
  }
  return result;
}

}  // namespace voxt::net
