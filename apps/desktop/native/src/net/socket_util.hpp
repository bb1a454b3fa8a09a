// Helpers shared by the socket classes; not part of the public interface.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>

#include "voxt_net/address.hpp"
#include "voxt_net/error.hpp"
#include "voxt_net/fd.hpp"

namespace voxt::net::detail {

// The buffer is large enough for a socket address of either IP family. length tells the kernel how
// much of it counts: on output calls it is the size of the filled address, and accept presets it
// to the full capacity and lets the kernel shrink it.
struct RawAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// This direction cannot fail, while from_raw can, so its callers have to handle an error even
// after a successful system call.
RawAddress to_raw(const SocketAddress& address);
std::expected<SocketAddress, NetError> from_raw(const RawAddress& raw);

// Call this straight after the failed system call, because a later library call may overwrite
// errno.
inline NetError last_error() {
  return NetError::from_errno(errno);
}

// A close-on-exec socket of the address's family.
std::expected<Fd, NetError> open_socket(const SocketAddress& address, int type);

std::expected<void, NetError> set_nonblocking(int fd, bool nonblocking);
std::expected<void, NetError> set_flag(int fd, int level, int option, bool on);
std::expected<bool, NetError> get_flag(int fd, int level, int option);
// SO_SNDTIMEO or SO_RCVTIMEO.
std::expected<void, NetError> set_timeout(int fd, int option,
                                          std::optional<std::chrono::milliseconds> timeout);

std::expected<SocketAddress, NetError> local_address(int fd);
std::expected<SocketAddress, NetError> peer_address(int fd);

}  // namespace voxt::net::detail
