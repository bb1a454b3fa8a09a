/*
 * Shared plumbing between the address types and the POSIX socket calls. to_raw and from_raw
 * convert between SocketAddress and the kernel's sockaddr layouts, and the two address queries
 * pass what the kernel fills in through from_raw. The option helpers work on a borrowed descriptor
 * and never close it, while open_socket hands back an owning Fd. A failed system call is reported
 * through last_error(), which has to run before anything else can change errno.
 */
#include "socket_util.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstring>

namespace voxt::net::detail {

RawAddress to_raw(const SocketAddress& address) {
  RawAddress raw;
  if (address.is_v4()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Ports are kept in host order and swapped only here and in from_raw; address octets are
    // already in network order and are copied as they are.
    v4.sin_port = htons(address.port());
    const auto octets = address.ip().v4_octets();
    std::memcpy(&v4.sin_addr, octets.data(), octets.size());
    std::memcpy(&raw.storage, &v4, sizeof v4);
    raw.length = sizeof v4;
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port());
    const auto& octets = address.ip().v6_octets();
    std::memcpy(&v6.sin6_addr, octets.data(), octets.size());
    std::memcpy(&raw.storage, &v6, sizeof v6);
    raw.length = sizeof v6;
  }
  return raw;
}

std::expected<SocketAddress, NetError> from_raw(const RawAddress& raw) {
  // The length is checked along with the family, so a truncated address is rejected rather than
  // read past what was filled in.
  if (raw.storage.ss_family == AF_INET && raw.length >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, &raw.storage, sizeof v4);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &v4.sin_addr, octets.size());
    return SocketAddress(IpAddress::v4(octets), ntohs(v4.sin_port));
  }
  if (raw.storage.ss_family == AF_INET6 && raw.length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &raw.storage, sizeof v6);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &v6.sin6_addr, octets.size());
    return SocketAddress(IpAddress::v6(octets), ntohs(v6.sin6_port));
  }
  return std::unexpected(NetError::from_text("unsupported address family"));
}

std::expected<Fd, NetError> open_socket(const SocketAddress& address, int type) {
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec could
  // inherit the socket.
  Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(last_error());
  }
  return fd;
}

std::expected<void, NetError> set_nonblocking(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return std::unexpected(last_error());
  }
  // Starts from the current flags so that other status flags survive; when the mode already
  // matches, the second fcntl is skipped.
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, NetError> set_flag(int fd, int level, int option, bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd, level, option, &value, sizeof value) < 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<bool, NetError> get_flag(int fd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, option, &value, &length) < 0) {
    return std::unexpected(last_error());
  }
  return value != 0;
}

std::expected<void, NetError> set_timeout(int fd, int option,
                                          std::optional<std::chrono::milliseconds> timeout) {
  // Left at zero when no timeout is given, which the kernel takes as waiting without limit.
  timeval value{};
  if (timeout) {
    if (timeout->count() <= 0) {
      // A zero timeval would mean "wait forever", the opposite of what a caller asking for
      // no time at all expects.
      return std::unexpected(NetError::from_text("cannot set a 0 duration timeout"));
    }
    // Splits into whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000
    // us. The remainder stays below one million, as timeval requires.
    value.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) < 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<SocketAddress, NetError> local_address(int fd) {
  RawAddress raw;
  // In and out value: the kernel reads the room available here and replaces it with the address's
  // real size, which from_raw then checks.
  raw.length = sizeof raw.storage;
  if (::getsockname(fd, raw.get(), &raw.length) < 0) {
    return std::unexpected(last_error());
  }
  return from_raw(raw);
}

std::expected<SocketAddress, NetError> peer_address(int fd) {
  RawAddress raw;
  raw.length = sizeof raw.storage;
  // Fails on a socket that has no peer, such as one that is not connected.
  if (::getpeername(fd, raw.get(), &raw.length) < 0) {
    return std::unexpected(last_error());
  }
  return from_raw(raw);
}

}  // namespace voxt::net::detail
