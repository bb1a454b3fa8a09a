// tarvik: the headless Voxtrel receiver. No configuration, no environment, and no options but
// --version and --help: it announces itself on the LAN, pairs with one phone, checks and
// counts its audio frames and logs what happens, until it is killed. Without a code and with
// nobody to ask, it accepts pairing without a code from any phone, where the desktop
// application asks its user first.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "headless_host.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_version/version.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"tarvik: the headless Voxtrel receiver; it runs until it is killed", "tarvik"};
  cli.set_version_flag("--version", "tarvik " + std::string(voxt::kApplicationVersion));
  CLI11_PARSE(cli, argc, argv);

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
    const auto due = host->step(voxt::net::wall_clock_ms, ready);
    ready = voxt::net::wait_ready(host->wait_handles(), due);
  }
}
