/*
 * Wraps a UDP socket's system calls so that failures come back as NetError values instead of
 * errno. Binding creates the descriptor and moves it into the UdpSocket, and the other methods
 * work on that descriptor. Sends and receives go through one retry loop that hides interrupted
 * calls, and the uint8_t overloads just forward to the std::byte ones. Connecting must come before
 * the send that takes no address.
 */
#include "voxt_net/udp.hpp"

#include <sys/socket.h>

#include "socket_util.hpp"

namespace voxt::net {
namespace {

// Repeats the call for as long as a signal interrupts it (EINTR). The callable therefore runs more
// than once and must set up again whatever a failed attempt may have changed. Zero counts as
// success, because an empty datagram is valid.
template <typename Call>
std::expected<std::size_t, NetError> retry_size(Call call) {
  while (true) {
    const ssize_t n = call();
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    // errno must be read straight after the call, before anything else can overwrite it.
    if (errno != EINTR) {
      return std::unexpected(detail::last_error());
    }
  }
}

}  // namespace

std::expected<UdpSocket, NetError> UdpSocket::bind(const SocketAddress& address) {
  auto fd = detail::open_socket(address, SOCK_DGRAM);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const auto raw = detail::to_raw(address);
  if (::bind(fd->get(), raw.get(), raw.length) < 0) {
    return std::unexpected(detail::last_error());
  }
  return UdpSocket(std::move(*fd));
}

std::expected<void, NetError> UdpSocket::set_nonblocking(bool nonblocking) {
  return detail::set_nonblocking(fd_.get(), nonblocking);
}

std::expected<void, NetError> UdpSocket::set_broadcast(bool broadcast) {
  return detail::set_flag(fd_.get(), SOL_SOCKET, SO_BROADCAST, broadcast);
}

std::expected<bool, NetError> UdpSocket::broadcast() const {
  return detail::get_flag(fd_.get(), SOL_SOCKET, SO_BROADCAST);
}

std::expected<void, NetError> UdpSocket::set_read_timeout(
    std::optional<std::chrono::milliseconds> t) {
  return detail::set_timeout(fd_.get(), SO_RCVTIMEO, t);
}

std::expected<std::size_t, NetError> UdpSocket::send_to(std::span<const std::byte> data,
                                                        const SocketAddress& to) {
  const auto raw = detail::to_raw(to);
  return retry_size([&] {
    // MSG_NOSIGNAL asks for an error return where a send would otherwise raise SIGPIPE.
    return ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, raw.get(), raw.length);
  });
}

std::expected<std::size_t, NetError> UdpSocket::send_to(std::span<const std::uint8_t> data,
                                                        const SocketAddress& to) {
  return send_to(std::as_bytes(data), to);
}

// Takes one datagram per call. With no flags set, one longer than the buffer is cut without an
// error, and the size returned is the number of bytes stored, so callers need a buffer as large as
// their largest message.
std::expected<Datagram, NetError> UdpSocket::recv_from(std::span<std::byte> buffer) {
  detail::RawAddress raw;
  auto received = retry_size([&] {
    // recvfrom reads this as the room available and overwrites it with the sender's address
    // length, so it is set again on each attempt.
    raw.length = sizeof raw.storage;
    return ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, raw.get(), &raw.length);
  });
  if (!received) {
    return std::unexpected(received.error());
  }
  auto from = detail::from_raw(raw);
  if (!from) {
    return std::unexpected(from.error());
  }
  return Datagram{*received, *from};
}

std::expected<Datagram, NetError> UdpSocket::recv_from(std::span<std::uint8_t> buffer) {
  return recv_from(std::as_writable_bytes(buffer));
}

std::expected<void, NetError> UdpSocket::connect(const SocketAddress& to) {
  const auto raw = detail::to_raw(to);
  if (::connect(fd_.get(), raw.get(), raw.length) < 0) {
    return std::unexpected(detail::last_error());
  }
  return {};
}

std::expected<std::size_t, NetError> UdpSocket::send(std::span<const std::byte> data) {
  return retry_size([&] { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL); });
}

std::expected<std::size_t, NetError> UdpSocket::send(std::span<const std::uint8_t> data) {
  return send(std::as_bytes(data));
}

std::expected<SocketAddress, NetError> UdpSocket::local_address() const {
  return detail::local_address(fd_.get());
}

}  // namespace voxt::net
