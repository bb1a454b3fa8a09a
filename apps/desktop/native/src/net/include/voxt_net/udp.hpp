// UDP socket over POSIX sockets, with the same error conventions as tcp.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "voxt_net/address.hpp"
#include "voxt_net/error.hpp"
#include "voxt_net/fd.hpp"

namespace voxt::net {

struct Datagram {
  std::size_t size = 0;  // bytes stored in the caller's buffer (a longer datagram is cut)
  SocketAddress from;
};

class UdpSocket {
 public:
  // Port 0 lets the system choose. Blocking mode until set_nonblocking.
  static std::expected<UdpSocket, NetError> bind(const SocketAddress& address);

  std::expected<void, NetError> set_nonblocking(bool nonblocking);
  std::expected<void, NetError> set_broadcast(bool broadcast);
  std::expected<bool, NetError> broadcast() const;
  // SO_RCVTIMEO; std::nullopt waits forever; zero is an error. A receive that runs out of
  // time fails with would_block() true.
  std::expected<void, NetError> set_read_timeout(std::optional<std::chrono::milliseconds> t);

  std::expected<std::size_t, NetError> send_to(std::span<const std::byte> data,
                                               const SocketAddress& to);
  std::expected<std::size_t, NetError> send_to(std::span<const std::uint8_t> data,
                                               const SocketAddress& to);
  std::expected<Datagram, NetError> recv_from(std::span<std::byte> buffer);
  std::expected<Datagram, NetError> recv_from(std::span<std::uint8_t> buffer);

  // Fixes the default destination. Sends nothing: it only picks the route, which is how the
  // local address towards a destination is learnt.
  std::expected<void, NetError> connect(const SocketAddress& to);
  // To the connected destination.
  std::expected<std::size_t, NetError> send(std::span<const std::byte> data);
  std::expected<std::size_t, NetError> send(std::span<const std::uint8_t> data);

  std::expected<SocketAddress, NetError> local_address() const;

  int native_handle() const { return fd_.get(); }

 private:
  explicit UdpSocket(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace voxt::net
