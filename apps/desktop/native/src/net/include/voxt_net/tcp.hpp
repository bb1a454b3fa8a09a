// TCP listener and stream over POSIX sockets. Every call returns its value or a NetError;
// on a non-blocking socket "nothing pending" / "buffer full" comes back as an error whose
// would_block() is true, so callers can tell it from a real failure. Calls interrupted by a
// signal are repeated inside. Writes never raise SIGPIPE: a closed peer is an error value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "voxt_net/address.hpp"
#include "voxt_net/error.hpp"
#include "voxt_net/fd.hpp"

namespace voxt::net {

enum class Shutdown { Read, Write, Both };

// How quickly a peer that vanished without a FIN or RST (Wi-Fi lost, power cut) is noticed.
// An idle connection is probed after `idle`, then every `interval`, and dropped after
// `probes` unanswered probes; data left unacknowledged for `user_timeout` also drops it.
// The defaults notice a silent peer within about 11 s.
struct KeepAlive {
  std::chrono::seconds idle{5};
  std::chrono::seconds interval{2};
  int probes = 3;
  std::chrono::milliseconds user_timeout{10'000};
};

class TcpStream {
 public:
  // Blocking connect.
  static std::expected<TcpStream, NetError> connect(const SocketAddress& address);
  // Connect that gives up after `timeout` (a zero timeout is an error). The stream comes back
  // in blocking mode. A timeout is an error whose timed_out() is true.
  static std::expected<TcpStream, NetError> connect_timeout(const SocketAddress& address,
                                                            std::chrono::milliseconds timeout);

  // Same, from the local address `local` (port 0: any port), e.g. one loopback address of
  // many in tests that need several clients.
  static std::expected<TcpStream, NetError> connect_from(const SocketAddress& local,
                                                         const SocketAddress& address,
                                                         std::chrono::milliseconds timeout);

  // Takes ownership of a connected socket.
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}

  std::expected<void, NetError> set_nonblocking(bool nonblocking);
  std::expected<void, NetError> set_nodelay(bool nodelay);
  // SO_RCVLOWAT: poll() reports the stream readable only once `bytes` wait (or it ended);
  // a non-blocking read still returns whatever is there.
  std::expected<void, NetError> set_receive_low_water(int bytes);
  std::expected<bool, NetError> nodelay() const;
  // SO_KEEPALIVE with the timers of `settings`, and TCP_USER_TIMEOUT. A vanished peer then
  // shows as a read or write error (timed out).
  std::expected<void, NetError> set_keepalive(const KeepAlive& settings);
  // SO_SNDTIMEO / SO_RCVTIMEO; std::nullopt waits forever. A zero duration is an error. A
  // blocking call that runs out of time fails with would_block() true.
  std::expected<void, NetError> set_write_timeout(std::optional<std::chrono::milliseconds> t);
  std::expected<void, NetError> set_read_timeout(std::optional<std::chrono::milliseconds> t);

  // Bytes read; 0 means the peer closed its sending side (end of stream).
  std::expected<std::size_t, NetError> read(std::span<std::byte> buffer);
  std::expected<std::size_t, NetError> read(std::span<std::uint8_t> buffer);
  // True when the peer has closed (or reset) the connection and nothing is left to read.
  // Looks without taking anything and without waiting.
  bool has_ended() const;
  // Bytes written (may be fewer than given).
  std::expected<std::size_t, NetError> write(std::span<const std::byte> data);
  std::expected<std::size_t, NetError> write(std::span<const std::uint8_t> data);
  // Writes everything or fails; on a non-blocking stream a full send buffer fails at once
  // (would_block() true) and part of the data may already be gone.
  std::expected<void, NetError> write_all(std::span<const std::byte> data);
  std::expected<void, NetError> write_all(std::span<const std::uint8_t> data);
  std::expected<void, NetError> write_all(std::string_view text);

  std::expected<void, NetError> shutdown(Shutdown how = Shutdown::Both);

  std::expected<SocketAddress, NetError> peer_address() const;
  std::expected<SocketAddress, NetError> local_address() const;

  // For poll(); ownership stays here.
  int native_handle() const { return fd_.get(); }

 private:
  Fd fd_;
};

struct Accepted {
  TcpStream stream;
  SocketAddress peer;
};

class TcpListener {
 public:
  // Binds and listens; port 0 lets the system choose. SO_REUSEADDR is set so that a restart
  // is not refused by connections left in TIME_WAIT; an active listener on the same address
  // still makes the bind fail (address_in_use()). The listener starts in blocking mode.
  static std::expected<TcpListener, NetError> bind(const SocketAddress& address);

  std::expected<void, NetError> set_nonblocking(bool nonblocking);
  // One pending connection. The new stream is in blocking mode whatever the listener's mode.
  std::expected<Accepted, NetError> accept();

  std::expected<SocketAddress, NetError> local_address() const;
  std::expected<std::uint16_t, NetError> port() const;

  int native_handle() const { return fd_.get(); }

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  bool nonblocking_ = false;
};

// Same as TcpStream::connect_timeout.
inline std::expected<TcpStream, NetError> connect_with_timeout(const SocketAddress& address,
                                                               std::chrono::milliseconds timeout) {
  return TcpStream::connect_timeout(address, timeout);
}

}  // namespace voxt::net
