// voxt-latency-relay: a user-space relay for the lab that holds traffic back the way
// voxtrel-phone does when it imitates a poor network (the same NetworkShaper: a random
// 0..jitter ms per chunk, a stall every so often followed by a burst, order kept). It lets the
// latency measurement give other programs' streams the same jitter and stalls as ours.
//
//   voxt-latency-relay tcp --listen PORT --to IPv4:PORT [shaping]
//       each accepted connection is joined to a new connection to the target; what the client
//       sends is shaped, what comes back is passed at once
//   voxt-latency-relay udp --listen PORT[,PORT...] --to IPv4 [--rewrite FROM=TO --rewrite-port P]
//       [shaping]
//       each datagram goes to the target's same port; datagrams to the rewrite port have every
//       FROM replaced by TO (same length), so that a session announcement names the target
//   shaping: --jitter-ms J --stall-every-ms S --stall-ms L --seed N
// Prints "ready" on standard output once listening; runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxt_phone/media.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Both relay loops test this once per round. A signal that lands during poll ends it with EINTR,
// which the loops accept, so they return to the test at once; a signal that lands just before poll
// is noticed after at most the 1000 ms timeout.
std::atomic<bool> g_stop{false};

void on_signal(int /*signal*/) {
  g_stop = true;
}

// Whole milliseconds, rounded down, on the steady clock, so a change of the wall clock cannot
// release held traffic early or late.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Takes only dotted IPv4 text, because inet_pton resolves no host names; anything else gives
// nullopt. The port comes in host order and is stored in network order.
std::optional<sockaddr_in> ipv4(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::nullopt;
  }
  return address;
}

void set_non_blocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct Chunk {
  std::uint64_t release_ms = 0;
  std::vector<std::uint8_t> bytes;
  // Bytes already handed to the socket. After a partial send the chunk stays at the front of the
  // queue and the next send goes on from here.
  std::size_t sent = 0;
};

// One direction of a TCP connection: what was read, waiting for its release time.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  bool ended = false;  // `from` reached its end
  bool shut = false;   // the end was passed on to `to`
  bool shaped = false;
};

// Owns both sockets of a relayed connection. The two directions hold the same pair of descriptors
// crosswise, so closing the pair in `up` closes everything; a copy of this object would close them
// twice, hence the unique_ptr in run_tcp.
struct Connection {
  Connection(voxt::phone::ShaperOptions options) : shaper(options) {}
  // Zero point of this connection's release times. What goes into the shaper and what write_due
  // compares with must both be measured from here.
  Clock::time_point start = Clock::now();
  voxt::phone::NetworkShaper shaper;
  Direction up;    // client to target, shaped
  Direction down;  // target to client
  bool failed = false;

  ~Connection() {
    ::close(up.from);
    ::close(up.to);
  }
};

// Does a single read, and what it returns becomes one chunk with one release time. End of stream
// only sets `ended`, since chunks may still be waiting; EAGAIN and EINTR change nothing, and any
// other error marks the whole connection as failed.
void read_into(Connection& connection, Direction& direction) {
  std::vector<std::uint8_t> buffer(65536);
  const ssize_t n = ::read(direction.from, buffer.data(), buffer.size());
  if (n == 0) {
    direction.ended = true;
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      connection.failed = true;
    }
    return;
  }
  buffer.resize(static_cast<std::size_t>(n));
  const std::uint64_t now = ms_since(connection.start);
  // An unshaped chunk is due at the moment it was read, so the next write_due may send it; a
  // shaped one waits for the time the shaper names.
  direction.queue.push_back(
      {direction.shaped ? connection.shaper.release_at(now) : now, std::move(buffer), 0});
}

// Sends due chunks from the front until one is not due yet or the socket takes no more. Only the
// front is examined, so order holds whatever the release times are: with 40 in front and 35 behind
// it, both leave at 40.
void write_due(Connection& connection, Direction& direction) {
  const std::uint64_t now = ms_since(connection.start);
  while (!direction.queue.empty() && direction.queue.front().release_ms <= now) {
    Chunk& chunk = direction.queue.front();
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error for this connection; without
    // it SIGPIPE would end the whole relay.
    const ssize_t n = ::send(direction.to, chunk.bytes.data() + chunk.sent,
                             chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        connection.failed = true;
      }
      return;
    }
    chunk.sent += static_cast<std::size_t>(n);
    if (chunk.sent < chunk.bytes.size()) {
      return;
    }
    direction.queue.pop_front();
  }
  // The end of the stream is passed on only after the last held chunk has gone out, as shutting
  // down earlier would cut off delayed data. `shut` makes this happen once, and the other
  // direction stays open.
  if (direction.ended && direction.queue.empty() && !direction.shut) {
    ::shutdown(direction.to, SHUT_WR);
    direction.shut = true;
  }
}

// Milliseconds until the next chunk of `direction` is due (-1: nothing waits).
int wait_ms(const Connection& connection, const Direction& direction) {
  if (direction.queue.empty()) {
    return -1;
  }
  const std::uint64_t now = ms_since(connection.start);
  const std::uint64_t due = direction.queue.front().release_ms;
  return due <= now ? 0 : static_cast<int>(due - now);
}

// Treats a negative wait as "no limit". For example min_wait(1000, min_wait(-1, 7)) is 7, while
// two idle directions give -1 and leave the 1000 as it is.
int min_wait(int a, int b) {
  if (a < 0) {
    return b;
  }
  return b < 0 ? a : std::min(a, b);
}

int listen_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a restarted relay bind its port again while old connections on it are still
  // in TIME_WAIT.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto address = *ipv4("0.0.0.0", port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(fd, 8) < 0) {
    return -1;
  }
  // Keeps accept from blocking the loop when a pending client has gone away between poll and
  // accept.
  set_non_blocking(fd);
  return fd;
}

// Serves all connections on one thread and returns 0 after a stop signal, dropping chunks still
// held, or 1 when listening or polling fails.
int run_tcp(std::uint16_t port, const sockaddr_in& target, voxt::phone::ShaperOptions shaping) {
  const int server = listen_tcp(port);
  if (server < 0) {
    std::fprintf(stderr, "voxt-latency-relay: listen on %u: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::unique_ptr<Connection>> connections;
  while (!g_stop) {
    std::vector<pollfd> fds{{server, POLLIN, 0}};
    int timeout = 1000;
    for (const auto& c : connections) {
      const bool up_waits = !c->up.queue.empty();
      const bool down_waits = !c->down.queue.empty();
      // The client socket is the source of `up` and the destination of `down`. Data for it is
      // never shaped, so a waiting chunk is already due and POLLOUT can be asked for at once.
      // After the end of the stream POLLIN is left out, because a finished socket stays readable
      // and would wake poll every time.
      fds.push_back({c->up.from,
                     static_cast<short>((c->up.ended ? 0 : POLLIN) | (down_waits ? POLLOUT : 0)),
                     0});
      // POLLOUT is asked for only when the front chunk is due. A socket with buffer space is
      // writable, so asking earlier would make poll return at once, over and over, for as long as
      // the chunk is held back.
      fds.push_back({c->up.to,
                     static_cast<short>((c->down.ended ? 0 : POLLIN) |
                                        (up_waits && wait_ms(*c, c->up) == 0 ? POLLOUT : 0)),
                     0});
      // Sleeps no longer than until the earliest release, so that held chunks leave on time even
      // when no socket has anything to report.
      timeout = min_wait(timeout, min_wait(wait_ms(*c, c->up), wait_ms(*c, c->down)));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return 1;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = ::accept(server, nullptr, nullptr);
      // The connect is made while the socket still blocks, so its result is known here; on a
      // non-blocking socket it would report EINPROGRESS and be taken for a failure.
      const int upstream = client < 0 ? -1 : ::socket(AF_INET, SOCK_STREAM, 0);
      if (upstream >= 0 &&
          ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        // Without TCP_NODELAY, Nagle's algorithm could hold small chunks back and add a delay of
        // its own to the shaper's.
        const int on = 1;
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        (void)::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        set_non_blocking(client);
        set_non_blocking(upstream);
        auto c = std::make_unique<Connection>(shaping);
        c->up = {client, upstream, {}, false, false, true};
        c->down = {upstream, client, {}, false, false, false};
        connections.push_back(std::move(c));
      } else {
        std::fprintf(stderr, "voxt-latency-relay: connect to the target: %s\n",
                     std::strerror(errno));
        if (client >= 0) {
          ::close(client);
        }
        if (upstream >= 0) {
          ::close(upstream);
        }
      }
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = *connections[i];
      if ((fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.up.ended) {
        read_into(c, c.up);
      }
      if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.down.ended) {
        read_into(c, c.down);
      }
      write_due(c, c.up);
      write_due(c, c.down);
    }
    // Dropping the entry closes both sockets. A connection with only one direction finished is
    // kept, so a client that has stopped sending still gets its answer; a failed one loses
    // whatever it still held.
    std::erase_if(connections,
                  [](const auto& c) { return c->failed || (c->up.shut && c->down.shut); });
  }
  ::close(server);
  return 0;
}

struct Datagram {
  std::uint64_t release_ms = 0;
  // Serves twice: as the target's port, and to find the socket the datagram is sent from, which is
  // the one it arrived on.
  std::uint16_t port = 0;
  std::vector<std::uint8_t> bytes;
};

// Overwrites in place, so both texts must have the same length, and `from` must not be empty or
// the search would never advance. The search resumes after each replacement: with "aa" to "ba",
// the bytes "aaab" become "baab" and the new text is not matched again.
void rewrite(std::vector<std::uint8_t>& bytes, const std::string& from, const std::string& to) {
  auto at = bytes.begin();
  while ((at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end()) {
    at = std::copy(to.begin(), to.end(), at);
  }
}

// Whatever arrives on a listening port goes to the target. One shaper and one queue serve all
// ports, so a datagram held on one port also holds those that came after it on the others.
// `target` must already be known to parse, as main checks.
int run_udp(const std::vector<std::uint16_t>& ports, const std::string& target,
            const std::string& from, const std::string& to, std::uint16_t rewrite_port,
            voxt::phone::ShaperOptions shaping) {
  std::vector<pollfd> fds;
  for (const auto port : ports) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto address = *ipv4("0.0.0.0", port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      std::fprintf(stderr, "voxt-latency-relay: bind %u: %s\n", port, std::strerror(errno));
      return 1;
    }
    // The receive loop below reads until recv fails with EAGAIN; a blocking socket would hang
    // there once it was drained.
    set_non_blocking(fd);
    fds.push_back({fd, POLLIN, 0});
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  voxt::phone::NetworkShaper shaper(shaping);
  std::deque<Datagram> queue;
  // Larger than any UDP payload over IPv4, so recv never cuts a datagram short.
  std::vector<std::uint8_t> buffer(65536);
  while (!g_stop) {
    int timeout = 1000;
    if (!queue.empty()) {
      const std::uint64_t now = ms_since(start);
      timeout =
          queue.front().release_ms <= now ? 0 : static_cast<int>(queue.front().release_ms - now);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return 1;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) {
        continue;
      }
      ssize_t n = 0;
      while ((n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0)) > 0) {
        Datagram datagram{
            shaper.release_at(ms_since(start)), ports[i], {buffer.begin(), buffer.begin() + n}};
        // An empty `from` means that no rewrite was asked for, and also keeps rewrite from looping
        // forever.
        if (!from.empty() && ports[i] == rewrite_port) {
          rewrite(datagram.bytes, from, to);
        }
        queue.push_back(std::move(datagram));
      }
    }
    const std::uint64_t now = ms_since(start);
    while (!queue.empty() && queue.front().release_ms <= now) {
      // A reference into the queue, so the entry is popped only after sending. A failed send is
      // not retried; the datagram is simply lost, as on a real network.
      const Datagram& datagram = queue.front();
      const auto index = static_cast<std::size_t>(
          std::find(ports.begin(), ports.end(), datagram.port) - ports.begin());
      const auto address = *ipv4(target, datagram.port);
      (void)::sendto(fds[index].fd, datagram.bytes.data(), datagram.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address);
      queue.pop_front();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A relay that holds traffic back like voxtrel-phone's network shaper"};
  app.require_subcommand(1);
  voxt::phone::ShaperOptions shaping;
  std::uint16_t tcp_port = 0;
  std::string tcp_to;
  std::vector<std::uint16_t> udp_ports;
  std::string udp_to;
  std::string rewrite_text;
  std::uint16_t rewrite_port = 0;
  // Both subcommands write to the same `shaping`, which works because exactly one of them must be
  // given.
  for (auto* mode : {app.add_subcommand("tcp", "Relay TCP connections"),
                     app.add_subcommand("udp", "Relay UDP datagrams")}) {
    mode->add_option("--jitter-ms", shaping.jitter_ms, "Hold each chunk back by 0..N ms");
    mode->add_option("--stall-every-ms", shaping.stall_every_ms, "Time between stalls");
    mode->add_option("--stall-ms", shaping.stall_ms, "Length of each stall");
    mode->add_option("--seed", shaping.seed, "Seed of the jitter");
  }
  auto* tcp = app.get_subcommand("tcp");
  tcp->add_option("--listen", tcp_port, "Port to listen on")->required();
  tcp->add_option("--to", tcp_to, "IPv4:PORT of the target")->required();
  auto* udp = app.get_subcommand("udp");
  udp->add_option("--listen", udp_ports, "Ports to listen on")->required()->delimiter(',');
  udp->add_option("--to", udp_to, "IPv4 of the target")->required();
  udp->add_option("--rewrite", rewrite_text, "FROM=TO, both the same length");
  udp->add_option("--rewrite-port", rewrite_port, "Port whose datagrams are rewritten");
  CLI11_PARSE(app, argc, argv);
  // Installed before either mode prints "ready", so a script that waits for that line can stop the
  // relay cleanly from then on.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  if (tcp->parsed()) {
    const auto colon = tcp_to.rfind(':');
    const auto target =
        colon == std::string::npos
            ? std::nullopt
            : ipv4(tcp_to.substr(0, colon),
                   static_cast<std::uint16_t>(std::stoul(tcp_to.substr(colon + 1))));
    if (!target) {
      std::fprintf(stderr, "voxt-latency-relay: --to wants IPv4:PORT\n");
      return 2;
    }
    return run_tcp(tcp_port, *target, shaping);
  }
  std::string from;
  std::string to;
  if (!rewrite_text.empty()) {
    // Without an equals sign, `from` takes the whole text and `to` stays empty, so the length
    // check rejects it. "abc=abd" passes with 3 and 3; "a=b=c" splits at the first sign into 1 and
    // 3 and is refused.
    const auto equals = rewrite_text.find('=');
    from = rewrite_text.substr(0, equals);
    to = equals == std::string::npos ? "" : rewrite_text.substr(equals + 1);
    if (from.empty() || from.size() != to.size()) {
      std::fprintf(stderr, "voxt-latency-relay: --rewrite wants FROM=TO of the same length\n");
      return 2;
    }
  }
  // Port 0 is only a filler to test the address; run_udp parses it again with each datagram's port
  // and dereferences the result unchecked.
  if (!ipv4(udp_to, 0)) {
    std::fprintf(stderr, "voxt-latency-relay: --to wants an IPv4 address\n");
    return 2;
  }
  return run_udp(udp_ports, udp_to, from, to, rewrite_port, shaping);
}
