// voxt-pairing-timer: how long a desktop takes to decide a pairing by code, timed where a phone
// meets it. Each attempt connects to the control port, sends one pairing_request (method
// pairing_code) and takes the time from just before that write to the arrival of the whole
// pairing_decision line. An accepted session is ended with a disconnect, and the next attempt
// starts only once the desktop has closed that connection: it admits one control peer at a time,
// and a pairing that met the last one would be refused as busy, not timed.
//
//   voxt-pairing-timer --address IP [--port 38218] [--code CODE] [--count 20]
//                      [--timeout-ms 5000] [--give-up-after 3]
//
// Without --code the request carries none (a desktop without a code, such as tarvik, accepts
// only that). Standard output, one line per attempt, then the summary:
//   "pairing 3 accepted decision_ms=1.234 session=session-1700000000000"
//   "pairing 3 refused decision_ms=0.812 error=InvalidPairingCode message=\"...\""
//   "pairing 3 no_decision: no pairing_decision within 5000 ms of the pairing_request: ..."
//   "pairing 3 failed: ..."
//   "summary attempts=20 accepted=20 refused=0 no_decision=0 failed=0 median_ms=1.234
//    p95_ms=2.345 max_ms=3.456"  (one line; nearest-rank, over the accepted pairings)
//   "times_ms 1.234 1.300 ..."   (accepted pairings, in attempt order)
// Exit status: 0 when every attempt was accepted, 1 otherwise.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "voxt_control/line_framer.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_net/address.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/ports.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using voxt::protocol::Envelope;

struct Options {
  std::string address;
  std::uint16_t port = voxt::protocol::kControlPort;
  std::optional<std::string> code;
  std::uint32_t count = 20;
  std::uint32_t timeout_ms = 5000;
  std::uint32_t give_up_after = 3;
};

enum class Outcome { accepted, refused, no_decision, failed };

struct Attempt {
  Outcome outcome = Outcome::failed;
  double decision_ms = 0;
  std::string detail;  // the session id, the refusal, or what went wrong
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::expected<void, std::string> send(voxt::net::TcpStream& stream,
                                      voxt::protocol::PeerMessage body) {
  auto text = Envelope::to_json(Envelope::make(voxt::net::wall_clock_ms(), std::move(body)));
  if (!text) {
    return std::unexpected("cannot encode the message: " + text.error());
  }
  text->push_back('\n');
  if (auto written = stream.write_all(*text); !written) {
    return std::unexpected("write: " + written.error().text());
  }
  return {};
}

// Reads until a pairing_decision arrives or `deadline` passes; other messages (the connection
// state that follows an accepted decision) are skipped. `received` is when the read that
// completed the decision returned.
struct Decision {
  voxt::protocol::PairingDecision message;
  Clock::time_point received;
};
std::expected<std::optional<Decision>, std::string> read_decision(voxt::net::TcpStream& stream,
                                                                  Clock::time_point deadline) {
  voxt::control::LineFramer framer;
  std::array<std::uint8_t, 4096> chunk{};
  const int handle = stream.native_handle();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!voxt::net::wait_readable(std::span(&handle, 1), left)) {
      continue;
    }
    const auto read = stream.read(chunk);
    const auto received = Clock::now();
    if (!read) {
      return std::unexpected("read: " + read.error().text());
    }
    if (*read == 0) {
      return std::unexpected(std::string("the desktop closed the connection without a decision"));
    }
    framer.append(std::span(chunk.data(), *read));
    auto lines = framer.take_lines();
    if (!lines) {
      return std::unexpected(lines.error());
    }
    for (const auto& line : *lines) {
      auto envelope = Envelope::from_json(line);
      if (!envelope) {
        return std::unexpected("undecodable line " + voxt::logging::escaped(line) + ": " +
                               envelope.error());
      }
      if (const auto* decision = std::get_if<voxt::protocol::PairingDecision>(&envelope->body)) {
        return Decision{*decision, received};
      }
    }
  }
}

// After the disconnect the desktop closes the connection; waits for that end (bytes before it
// are dropped). False when it has not come by `deadline`.
bool wait_for_close(voxt::net::TcpStream& stream, Clock::time_point deadline) {
  std::array<std::uint8_t, 4096> chunk{};
  const int handle = stream.native_handle();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!voxt::net::wait_readable(std::span(&handle, 1), left)) {
      continue;
    }
    const auto read = stream.read(chunk);
    if (!read || *read == 0) {
      return true;  // closed, or reset: either way the desktop let go of it
    }
  }
}

Attempt pair_once(const voxt::net::SocketAddress& desktop, const Options& options) {
  const auto timeout = std::chrono::milliseconds(options.timeout_ms);
  auto stream = voxt::net::TcpStream::connect_timeout(desktop, timeout);
  if (!stream) {
    return {Outcome::failed, 0, "connect to " + desktop.to_string() + ": " + stream.error().text()};
  }
  (void)stream->set_nodelay(true);  // the request is one write; nothing waits to join it
  const voxt::protocol::PairingRequest request{
      voxt::protocol::ConnectionMethod::PairingCode,
      voxt::protocol::mobile_device("measure-pairing-timer", "measure-pairing",
                                    voxt::protocol::DevicePlatform::Android),
      options.code};
  const auto sent_at = Clock::now();
  if (auto sent = send(*stream, request); !sent) {
    return {Outcome::failed, 0, "pairing_request: " + sent.error()};
  }
  auto decision = read_decision(*stream, sent_at + timeout);
  if (!decision) {
    return {Outcome::failed, 0, decision.error()};
  }
  if (!*decision) {
    return {Outcome::no_decision, 0,
            "no pairing_decision within " + std::to_string(options.timeout_ms) +
                " ms of the pairing_request: the desktop took the connection but did not answer"};
  }
  const auto& message = (*decision)->message;
  const double decision_ms = ms_between(sent_at, (*decision)->received);
  if (!message.accepted) {
    std::string why = "error=none";
    if (message.error) {
      why = "error=" + std::string(voxt::protocol::display_name(message.error->code)) +
            " message=" + voxt::logging::quoted(message.error->message);
    }
    return {Outcome::refused, decision_ms, why};
  }
  const std::string session = message.session_id.value_or("");
  Attempt attempt{Outcome::accepted, decision_ms, "session=" + voxt::logging::escaped(session)};
  if (auto sent = send(*stream, voxt::protocol::Disconnect{session, "user"}); !sent) {
    attempt.detail += " (disconnect: " + sent.error() + ")";
  } else if (!wait_for_close(*stream, Clock::now() + timeout)) {
    attempt.detail += " (the desktop had not closed the connection " +
                      std::to_string(options.timeout_ms) + " ms after the disconnect)";
  }
  return attempt;
}

// Nearest rank of a sorted, non-empty list, as tools/measure/analyze.py takes it.
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size()))));
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times pairings by code against a desktop's control port"};
  Options options;
  app.add_option("--address", options.address, "The desktop's IPv4 address")->required();
  app.add_option("--port", options.port, "Its control port")->capture_default_str();
  app.add_option("--code", options.code, "The pairing code (none: the request carries none)");
  app.add_option("--count", options.count, "Pairings to time")
      ->check(CLI::Range(1u, 10'000u))
      ->capture_default_str();
  app.add_option("--timeout-ms", options.timeout_ms, "Wait for each decision at most this long")
      ->check(CLI::Range(1u, 600'000u))
      ->capture_default_str();
  app.add_option("--give-up-after", options.give_up_after,
                 "Stop after this many attempts in a row without an accepted pairing")
      ->check(CLI::Range(1u, 10'000u))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const auto ip = voxt::net::IpAddress::parse(options.address);
  if (!ip) {
    std::fprintf(stderr, "voxt-pairing-timer: bad address %s\n", options.address.c_str());
    return 2;
  }
  const voxt::net::SocketAddress desktop(*ip, options.port);

  std::vector<double> times;
  std::uint32_t attempts = 0;
  std::uint32_t refused = 0;
  std::uint32_t no_decision = 0;
  std::uint32_t failed = 0;
  std::uint32_t in_a_row = 0;
  while (attempts < options.count && in_a_row < options.give_up_after) {
    ++attempts;
    const Attempt attempt = pair_once(desktop, options);
    switch (attempt.outcome) {
      case Outcome::accepted:
        std::printf("pairing %u accepted decision_ms=%.3f %s\n", attempts, attempt.decision_ms,
                    attempt.detail.c_str());
        times.push_back(attempt.decision_ms);
        break;
      case Outcome::refused:
        std::printf("pairing %u refused decision_ms=%.3f %s\n", attempts, attempt.decision_ms,
                    attempt.detail.c_str());
        ++refused;
        break;
      case Outcome::no_decision:
        std::printf("pairing %u no_decision: %s\n", attempts, attempt.detail.c_str());
        ++no_decision;
        break;
      case Outcome::failed:
        std::printf("pairing %u failed: %s\n", attempts, attempt.detail.c_str());
        ++failed;
        break;
    }
    std::fflush(stdout);
    in_a_row = attempt.outcome == Outcome::accepted ? 0 : in_a_row + 1;
  }
  if (in_a_row >= options.give_up_after && attempts < options.count) {
    std::printf("gave up after %u attempts in a row without an accepted pairing\n", in_a_row);
  }

  std::printf("summary attempts=%u accepted=%zu refused=%u no_decision=%u failed=%u", attempts,
              times.size(), refused, no_decision, failed);
  if (!times.empty()) {
    std::vector<double> sorted = times;
    std::ranges::sort(sorted);
    std::printf(" median_ms=%.3f p95_ms=%.3f max_ms=%.3f", percentile(sorted, 0.5),
                percentile(sorted, 0.95), sorted.back());
  }
  std::printf("\ntimes_ms");
  if (times.empty()) {
    std::printf(" -");
  }
  for (const double time : times) {
    std::printf(" %.3f", time);
  }
  std::printf("\n");
  return times.size() == options.count ? 0 : 1;
}
