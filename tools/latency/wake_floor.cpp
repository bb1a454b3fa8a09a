// voxt-wake-floor: the cheapest loop that wakes once per period, for the footprint
// measurement. It waits in poll() on one socket that never becomes readable, with the period as
// the timeout, and does nothing else: what it costs is what the kernel charges for the wake-ups
// alone, the floor under any receiver that runs a pass per period.
//
//   voxt-wake-floor --period-ms P      runs until killed
#include <poll.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  CLI::App app{"A loop that only wakes once per period"};
  std::uint32_t period_ms = 10;
  app.add_option("--period-ms", period_ms, "The poll timeout")->check(CLI::Range(1u, 1000u));
  CLI11_PARSE(app, argc, argv);

  const int socket_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) {
    std::perror("voxt-wake-floor: socket");
    return 1;
  }
  pollfd waiting{.fd = socket_fd, .events = POLLIN, .revents = 0};
  for (;;) {
    (void)::poll(&waiting, 1, static_cast<int>(period_ms));
  }
}
