// voxt-latency-pipe: the plainest way to carry a microphone over the network, as a peer for
// the latency measurement: raw 48 kHz mono s16le over one TCP connection into `pacat`.
//
//   voxt-latency-pipe send --to HOST:PORT [--seconds S] [--period-ms P] [--clock-ppm N]
//       connects and writes the phone's click train in 10 ms chunks on their schedule, after
//       0.5 s of silence; prints "play start_ms=<t>" (the first click's schedule time)
//   voxt-latency-pipe listen --port PORT
//       accepts one connection and copies what arrives to standard output until it ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "voxt_media_format/block_format.hpp"
#include "voxt_phone/media.hpp"

namespace {

constexpr std::uint32_t kLeadInMs = 500;

double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int send_clicks(const std::string& to, double seconds, std::uint32_t period_ms, double clock_ppm) {
  const auto colon = to.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, to.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "voxt-latency-pipe: --to wants IPv4:PORT\n");
    return 2;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(to.substr(colon + 1))));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    std::fprintf(stderr, "voxt-latency-pipe: connect %s: %s\n", to.c_str(), std::strerror(errno));
    return 1;
  }
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  using voxt::audio::kBlockMs;
  voxt::phone::ClickSource clicks(period_ms, 1.0F, voxt::phone::db_to_amplitude(-6.0F));
  std::array<std::int16_t, voxt::audio::kBlockFrames> frame{};
  const std::uint64_t lead_in_frames = kLeadInMs / kBlockMs;
  const auto frames = lead_in_frames + static_cast<std::uint64_t>(seconds * 1000 / kBlockMs);
  const auto start = std::chrono::steady_clock::now();
  std::printf("play start_ms=%.3f\n", wall_ms() + kLeadInMs);
  std::fflush(stdout);
  for (std::uint64_t n = 0; n < frames; ++n) {
    // A sender whose clock runs clock_ppm fast sends its 10 ms frames that much more often.
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<std::int64_t>(
                    static_cast<double>(n) * kBlockMs * 1000.0 * (1.0 - clock_ppm * 1e-6))));
    if (n < lead_in_frames) {
      frame.fill(0);
    } else if (auto read = clicks.read(frame); !read || !*read) {
      break;
    }
    // s16le on the wire; this program runs on little-endian machines only.
    if (!write_all(fd, frame.data(), sizeof frame)) {
      std::fprintf(stderr, "voxt-latency-pipe: write: %s\n", std::strerror(errno));
      ::close(fd);
      return 1;
    }
  }
  ::close(fd);
  return 0;
}

int listen_once(std::uint16_t port) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  (void)::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (server < 0 ||
      ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(server, 1) < 0) {
    std::fprintf(stderr, "voxt-latency-pipe: listen on %u: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "voxt-latency-pipe: listening on %u\n", port);
  const int peer = ::accept(server, nullptr, nullptr);
  if (peer < 0) {
    std::fprintf(stderr, "voxt-latency-pipe: accept: %s\n", std::strerror(errno));
    return 1;
  }
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(peer, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || !write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n))) {
      break;
    }
  }
  ::close(peer);
  ::close(server);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Raw audio over one TCP connection, a peer for the latency measurement"};
  app.require_subcommand(1);
  std::string to;
  double seconds = 20;
  std::uint32_t period_ms = 300;
  std::uint16_t port = 0;
  auto* send = app.add_subcommand("send", "Send the click train");
  send->add_option("--to", to, "IPv4:PORT")->required();
  send->add_option("--seconds", seconds, "Seconds of clicks");
  send->add_option("--period-ms", period_ms, "Time between clicks");
  double clock_ppm = 0;
  send->add_option("--clock-ppm", clock_ppm, "Send on a clock running N ppm fast (negative: slow)");
  auto* listen = app.add_subcommand("listen", "Copy one connection to standard output");
  listen->add_option("--port", port, "TCP port")->required();
  CLI11_PARSE(app, argc, argv);
  if (send->parsed()) {
    return send_clicks(to, seconds, period_ms, clock_ppm);
  }
  return listen_once(port);
}
