/*
 * Opens, accepts and drives blocking or non-blocking TCP sockets, turning each failed system call
 * into a NetError value. The public connect functions funnel into one helper that opens the
 * socket, binds it when a local address is given, connects, and waits in poll if the attempt is
 * still pending. A stream or listener owns its descriptor through an Fd, so an early error return
 * closes the socket. Reads and writes retry interrupted calls, and would-block comes back as an
 * ordinary error for the caller to tell apart. The listener also remembers whether it is
 * non-blocking, which changes how it accepts.
 */
#include "voxt_net/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "socket_util.hpp"

namespace voxt::net {
namespace {

using Clock = std::chrono::steady_clock;

// Upper limit on finished connections that may wait for accept; the kernel can lower it to its own
// system-wide maximum.
constexpr int kListenBacklog = 128;

// Waits for a non-blocking connect to finish, until `deadline` when one is given.
std::expected<void, NetError> finish_connect(int fd, std::optional<Clock::time_point> deadline) {
  // Each pass works out the remaining time afresh, so interrupted or capped waits never extend the
  // deadline.
  while (true) {
    // A negative wait makes poll block without limit, which is the case when no deadline was
    // given.
    int wait_ms = -1;
    if (deadline) {
      // Rounding up matters for the last fraction: with 0.3 ms left this gives 1 and polls once
      // more, where truncation would give 0 and report a timeout early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return std::unexpected(NetError::from_errno(ETIMEDOUT));
      }
      // The cap keeps the value within int. A deadline 2,000,000 ms away is waited for in two
      // rounds, since a poll that returns 0 goes back to the top of the loop.
      wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(detail::last_error());
    }
    if (ready == 0) {
      continue;  // the deadline check above turns this into the timeout
    }
    // A failed connect also makes the socket writable, so readiness alone proves nothing. SO_ERROR
    // holds the real outcome of the attempt, with 0 for success, and reading it clears it.
    int socket_error = 0;
    socklen_t length = sizeof socket_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length) < 0) {
      return std::unexpected(detail::last_error());
    }
    if (socket_error != 0) {
      return std::unexpected(NetError::from_errno(socket_error));
    }
    // Covers a hang-up or error event that left no pending error code and no writability; it is
    // reported as a refused connection instead of a success.
    if ((entry.revents & (POLLHUP | POLLERR)) != 0 && (entry.revents & POLLOUT) == 0) {
      return std::unexpected(NetError::from_errno(ECONNREFUSED));
    }
    return {};
  }
}

std::expected<TcpStream, NetError> open_connection(const SocketAddress& address,
                                                   std::optional<Clock::time_point> deadline,
                                                   const std::optional<SocketAddress>& local = {}) {
  auto fd = detail::open_socket(address, SOCK_STREAM);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // Binding has to come before connect, which would otherwise choose the source address itself.
  // Port 0 in the local address leaves the port to the kernel.
  if (local) {
    const auto raw_local = detail::to_raw(*local);
    if (::bind(fd->get(), raw_local.get(), raw_local.length) < 0) {
      return std::unexpected(detail::last_error());
    }
  }
  // Only a non-blocking connect can be bounded by poll. Without a deadline the socket stays
  // blocking and the kernel's own connect limit applies.
  if (deadline) {
    if (auto set = detail::set_nonblocking(fd->get(), true); !set) {
      return std::unexpected(set.error());
    }
  }
  const auto raw = detail::to_raw(address);
  if (::connect(fd->get(), raw.get(), raw.length) < 0) {
    // EINTR on a blocking connect leaves the connection going on in the background.
    if (errno != EINPROGRESS && errno != EINTR) {
      return std::unexpected(detail::last_error());
    }
    if (auto done = finish_connect(fd->get(), deadline); !done) {
      return std::unexpected(done.error());
    }
  }
  // Back to blocking mode, so callers get the same kind of stream whether or not they gave a
  // timeout.
  if (deadline) {
    if (auto set = detail::set_nonblocking(fd->get(), false); !set) {
      return std::unexpected(set.error());
    }
  }
  return TcpStream(std::move(*fd));
}

}  // namespace

std::expected<TcpStream, NetError> TcpStream::connect(const SocketAddress& address) {
  return open_connection(address, std::nullopt);
}

std::expected<TcpStream, NetError> TcpStream::connect_timeout(const SocketAddress& address,
                                                              std::chrono::milliseconds timeout) {
  // Zero and negative durations are refused before a socket is opened.
  if (timeout.count() <= 0) {
    return std::unexpected(NetError::from_text("cannot set a 0 duration timeout"));
  }
  // The timeout becomes a fixed point on the steady clock, so changes to the wall clock do not
  // stretch or shorten it.
  return open_connection(address, Clock::now() + timeout);
}

std::expected<TcpStream, NetError> TcpStream::connect_from(const SocketAddress& local,
                                                           const SocketAddress& address,
                                                           std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    return std::unexpected(NetError::from_text("cannot set a 0 duration timeout"));
  }
  return open_connection(address, Clock::now() + timeout, local);
}

std::expected<void, NetError> TcpStream::set_nonblocking(bool nonblocking) {
  return detail::set_nonblocking(fd_.get(), nonblocking);
}

std::expected<void, NetError> TcpStream::set_nodelay(bool nodelay) {
  return detail::set_flag(fd_.get(), IPPROTO_TCP, TCP_NODELAY, nodelay);
}

// Sets how many bytes must be queued before a blocking receive returns; on Linux poll also holds
// back readability until then. End of stream and errors still wake the reader.
std::expected<void, NetError> TcpStream::set_receive_low_water(int bytes) {
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) {
    return std::unexpected(detail::last_error());
  }
  return {};
}

// Applies the options one by one and stops at the first failure, so an error can leave the earlier
// options in force.
std::expected<void, NetError> TcpStream::set_keepalive(const KeepAlive& settings) {
  struct Option {
    int level;
    int name;
    int value;
  };
  // The kernel takes the idle and interval times in seconds and the user timeout in milliseconds.
  // The counts are passed on unscaled, so the duration types in KeepAlive must match those units.
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, settings.probes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(settings.user_timeout.count())},
  };
  for (const auto& option : options) {
    if (::setsockopt(fd_.get(), option.level, option.name, &option.value, sizeof option.value) <
        0) {
      return std::unexpected(detail::last_error());
    }
  }
  return {};
}

std::expected<bool, NetError> TcpStream::nodelay() const {
  return detail::get_flag(fd_.get(), IPPROTO_TCP, TCP_NODELAY);
}

std::expected<void, NetError> TcpStream::set_write_timeout(
    std::optional<std::chrono::milliseconds> t) {
  return detail::set_timeout(fd_.get(), SO_SNDTIMEO, t);
}

std::expected<void, NetError> TcpStream::set_read_timeout(
    std::optional<std::chrono::milliseconds> t) {
  return detail::set_timeout(fd_.get(), SO_RCVTIMEO, t);
}

// Returns after one successful receive, which may fill only part of the buffer. Zero means the
// peer ended the stream, but an empty buffer also gives zero.
std::expected<std::size_t, NetError> TcpStream::read(std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(detail::last_error());
    }
  }
}

std::expected<std::size_t, NetError> TcpStream::read(std::span<std::uint8_t> buffer) {
  return read(std::as_writable_bytes(buffer));
}

// Peeks at one byte without consuming it and without blocking, even on a blocking socket. Waiting
// data or would-block means not ended; a zero result or another error means ended. Unread data
// hides an end that has already arrived, so the answer turns true only once that data is read.
bool TcpStream::has_ended() const {
  std::byte next{};
  ssize_t n = 0;
  do {
    n = ::recv(fd_.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::expected<std::size_t, NetError> TcpStream::write(std::span<const std::byte> data) {
  while (true) {
    // MSG_NOSIGNAL: a peer that went away must be an error value, not a process-ending SIGPIPE.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(detail::last_error());
    }
  }
}

std::expected<std::size_t, NetError> TcpStream::write(std::span<const std::uint8_t> data) {
  return write(std::as_bytes(data));
}

// Sends the rest again after every partial write: if 1000 bytes are given and 600 go out, the next
// pass offers the last 400. An error does not tell how much was already sent, so repeating the
// whole buffer could duplicate data. Empty input succeeds without a system call.
std::expected<void, NetError> TcpStream::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto written = write(data);
    if (!written) {
      return std::unexpected(written.error());
    }
    // Without this stop a write that makes no progress would loop forever.
    if (*written == 0) {
      return std::unexpected(NetError::from_text("failed to write whole buffer"));
    }
    data = data.subspan(*written);
  }
  return {};
}

std::expected<void, NetError> TcpStream::write_all(std::span<const std::uint8_t> data) {
  return write_all(std::as_bytes(data));
}

std::expected<void, NetError> TcpStream::write_all(std::string_view text) {
  return write_all(std::as_bytes(std::span(text.data(), text.size())));
}

std::expected<void, NetError> TcpStream::shutdown(Shutdown how) {
  const int mode = how == Shutdown::Read ? SHUT_RD : how == Shutdown::Write ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(fd_.get(), mode) < 0) {
    return std::unexpected(detail::last_error());
  }
  return {};
}

std::expected<SocketAddress, NetError> TcpStream::peer_address() const {
  return detail::peer_address(fd_.get());
}

std::expected<SocketAddress, NetError> TcpStream::local_address() const {
  return detail::local_address(fd_.get());
}

std::expected<TcpListener, NetError> TcpListener::bind(const SocketAddress& address) {
  auto fd = detail::open_socket(address, SOCK_STREAM);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // Must be set before bind. It lets a restarted listener take its port back while old connections
  // linger in TIME_WAIT; on Linux it does not admit a second listener on the same port.
  if (auto reuse = detail::set_flag(fd->get(), SOL_SOCKET, SO_REUSEADDR, true); !reuse) {
    return std::unexpected(reuse.error());
  }
  const auto raw = detail::to_raw(address);
  if (::bind(fd->get(), raw.get(), raw.length) < 0 || ::listen(fd->get(), kListenBacklog) < 0) {
    return std::unexpected(detail::last_error());
  }
  return TcpListener(std::move(*fd));
}

std::expected<void, NetError> TcpListener::set_nonblocking(bool nonblocking) {
  auto changed = detail::set_nonblocking(fd_.get(), nonblocking);
  // The remembered mode follows the socket only when the change succeeded, because accept relies
  // on the two agreeing.
  if (changed) {
    nonblocking_ = nonblocking;
  }
  return changed;
}

std::expected<Accepted, NetError> TcpListener::accept() {
  // The kernel makes a socket and a file for every accept4 before it finds the queue empty; a
  // polled runtime asks on every pass, and a look at the queue costs far less.
  if (nonblocking_) {
    pollfd pending{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // An empty queue gives the same EAGAIN that accept4 would. A poll error falls through, and
    // accept4 then reports what is wrong.
    if (::poll(&pending, 1, 0) == 0) {
      return std::unexpected(NetError::from_errno(EAGAIN));
    }
  }
  while (true) {
    detail::RawAddress raw;
    // accept4 reads this as the buffer's capacity and overwrites it with the address size, so it
    // is set again for every attempt.
    raw.length = sizeof raw.storage;
    const int fd = ::accept4(fd_.get(), raw.get(), &raw.length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(detail::last_error());
    }
    // Ownership is taken before the address is converted, so a conversion failure closes the new
    // connection. On Linux it starts out blocking, whatever the listener's mode.
    TcpStream stream{Fd(fd)};
    auto peer = detail::from_raw(raw);
    if (!peer) {
      return std::unexpected(peer.error());
    }
    return Accepted{std::move(stream), *peer};
  }
}

std::expected<SocketAddress, NetError> TcpListener::local_address() const {
  return detail::local_address(fd_.get());
}

// Asks the socket instead of the requested address, so a listener bound to port 0 reports the port
// it was really given.
std::expected<std::uint16_t, NetError> TcpListener::port() const {
  auto address = local_address();
  if (!address) {
    return std::unexpected(address.error());
  }
  return address->port();
}

}  // namespace voxt::net
