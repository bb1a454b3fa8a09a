// tarvik: the headless Voxtrel receiver. No options, no configuration, no environment: it
// announces itself on the LAN, pairs with one phone, checks and counts its audio frames and
// logs what happens, until it is killed. Without a code and with nobody to ask, it accepts
// pairing without a code from any phone, where the desktop application asks its user first.
#include <chrono>
#include <cstdio>

#include "headless_host.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/readiness.hpp"

namespace {

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

int main() {
  voxt::logging::set_program_prefix("tarvik");
  auto host = voxt::headless::HeadlessHost::start();
  if (!host) {
    std::fprintf(stderr, "tarvik: %s\n", host.error().c_str());
    return 1;
  }
  // A pass runs when a socket is ready (a datagram, a connection, a line, audio) or when the
  // next thing is due (an announcement, a pairing deadline, a log line); between, it sleeps.
  std::uint32_t ready = 0;
  for (;;) {
    const auto due = host->step(now_ms, ready);
    ready = voxt::net::wait_ready(host->wait_handles(), due);
  }
}
