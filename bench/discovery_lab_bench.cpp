// Discovery timings in the lab of network namespaces (tests/lab/lab.sh), never on the
// machine's own network: the program builds a private lab (root needed), runs every host's
// code on a thread inside that host's namespace, and tears the lab down when it ends.
//
//   UdpFirstCandidate     start_scan on a phone → first candidate, against a desktop whose loop
//                         syncs every 10 ms (as the headless host does); the phone syncs every
//                         1 ms, so the figure is the protocol's latency, not the UI's polling.
//   TcpSweep              one full /24 sweep of the control port (253 hosts, 32 workers,
//                         120 ms connect timeout) with one host listening.
//   TcpFallback/answers   the whole fallback: sweep, then a unicast probe that a real desktop
//                         (broadcasts dropped) answers.
//   TcpFallback/silent    the same against a bare TCP listener: sweep + the 400 ms resolve
//                         deadline, then the synthetic candidate.
//
// Run: `./x bench`, or as root `build/release/bench/discovery_lab_bench`
// (or under tests/lab/with_lab.sh to use a lab built outside).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>

#include "lab_netns.hpp"
#include "netns_worker.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_discovery_runtime/lan_addresses.hpp"
#include "voxt_discovery_runtime/tcp_fallback.hpp"
#include "voxt_logging/testing.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using namespace voxt;
using discovery_runtime::DiscoveryRuntime;
using Clock = std::chrono::steady_clock;
using net::wall_clock_ms;

std::optional<lab::Lab> g_lab;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const protocol::ServicePorts kDeskPorts{38218, 38219, std::nullopt};

// A desktop-role runtime looping on its host until the object goes.
class RunningDesktop {
 public:
  explicit RunningDesktop(const lab::Host& host)
      : manager_(protocol::desktop_device("desk-1", "Desk", protocol::DevicePlatform::Linux)),
        worker_(host.netns) {
    ok_ = worker_.run([&] {
      auto runtime = DiscoveryRuntime::best_available(manager_.local_device(), kDeskPorts);
      if (runtime) {
        runtime_.emplace(std::move(*runtime));
      }
      return runtime.has_value();
    });
    if (ok_) {
      worker_.set_tick([this] { (void)runtime_->sync(manager_, wall_clock_ms()); }, 10ms);
    }
  }
  ~RunningDesktop() { worker_.clear_tick(); }
  bool ok() const { return ok_; }

 private:
  core::ConnectionManager manager_;
  std::optional<DiscoveryRuntime> runtime_;
  bool ok_ = false;
  lab::NetnsWorker worker_;
};

std::optional<net::TcpListener> control_listener(const lab::Host& host) {
  auto listener = lab::run_in_netns(host.netns, [] {
    return net::TcpListener::bind(net::SocketAddress(net::IpAddress::unspecified_v4(), 38218));
  });
  return listener ? std::optional(std::move(*listener)) : std::nullopt;
}

core::ConnectionManager phone_manager() {
  return core::ConnectionManager(
      protocol::mobile_device("phone-1", "Phone", protocol::DevicePlatform::Android));
}

void UdpFirstCandidate(benchmark::State& state) {
  RunningDesktop desk(g_lab->desk());
  if (!desk.ok()) {
    state.SkipWithError("desktop runtime did not start");
    return;
  }
  lab::NetnsWorker phone(g_lab->phone1().netns);
  std::minstd_rand random(7);
  double worst = 0;
  for (auto _ : state) {
    // A scan that begins right after the previous one ended would fall at the same point of
    // the desktop's loop every time; a random pause spreads the start over the loop period.
    const auto phase = std::chrono::microseconds(random() % 10000);
    const auto seconds = phone.run([phase]() -> std::optional<double> {
      auto manager = phone_manager();
      auto runtime = DiscoveryRuntime::best_available(manager.local_device(), {});
      if (!runtime) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(phase);
      const auto start = Clock::now();
      runtime->start_scan(manager.local_device(), wall_clock_ms());
      while (manager.discovery().candidates().empty()) {
        if (Clock::now() - start > 5s) {
          return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
        (void)runtime->sync(manager, wall_clock_ms());
      }
      return seconds_since(start);
    });
    if (!seconds) {
      state.SkipWithError("no candidate within 5 s");
      return;
    }
    worst = std::max(worst, *seconds);
    state.SetIterationTime(*seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(UdpFirstCandidate)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void TcpSweep(benchmark::State& state) {
  auto listener = control_listener(g_lab->desk());
  if (!listener) {
    state.SkipWithError("no control listener on the desk");
    return;
  }
  lab::NetnsWorker phone(g_lab->phone2().netns);
  std::size_t found = 0;
  for (auto _ : state) {
    const auto seconds = phone.run([&] {
      const auto start = Clock::now();
      const auto groups =
          discovery_runtime::group_by_subnet24(discovery_runtime::list_usable_lan_ipv4s());
      found = discovery_runtime::sweep_control_port(groups).size();
      return seconds_since(start);
    });
    state.SetIterationTime(seconds);
  }
  state.counters["hosts_found"] = static_cast<double>(found);
}
BENCHMARK(TcpSweep)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// range(0): 1 = a real desktop answers the unicast probe, 0 = a bare listener stays silent.
void TcpFallback(benchmark::State& state) {
  const bool answers = state.range(0) == 1;
  auto listener = control_listener(g_lab->desk());
  std::optional<RunningDesktop> desk;
  if (answers) {
    desk.emplace(g_lab->desk());
    // Broadcasts stopped at the desk, as a firewall would: only the unicast probe gets in.
    g_lab->exec("desk",
                "nft add table inet voxt_lab && nft add chain inet voxt_lab input "
                "'{ type filter hook input priority 0; }' && nft add rule inet voxt_lab input "
                "udp dport 38217 meta pkttype broadcast drop");
  }
  if (!listener || (desk && !desk->ok())) {
    state.SkipWithError("desk not ready");
    g_lab->allow_all("desk");
    return;
  }
  lab::NetnsWorker phone(g_lab->phone2().netns);
  std::string kind;
  for (auto _ : state) {
    const auto seconds = phone.run([&] {
      const auto manager = phone_manager();
      const auto start = Clock::now();
      const auto found = discovery_runtime::tcp_fallback_announcements(
          discovery_runtime::known_candidate_addresses(manager), manager.local_device(),
          wall_clock_ms());
      const auto elapsed = seconds_since(start);
      kind = found.size() == 1
                 ? std::get<protocol::DiscoveryAnnouncement>(found[0].body).device.device_id
                 : "none";
      return elapsed;
    });
    state.SetIterationTime(seconds);
  }
  state.SetLabel("candidate " + kind);
  g_lab->allow_all("desk");
}
BENCHMARK(TcpFallback)
    ->ArgName("answers")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Swallows the runtimes' log lines so the table stays readable.
class NullSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg&) override {}
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  auto started = lab::Lab::start();
  if (!started) {
    std::fprintf(stderr, "discovery_lab_bench: %s (the lab needs root)\n", started.error().c_str());
    return 1;
  }
  g_lab.emplace(std::move(*started));
  logging::testing::redirect_output(std::make_shared<NullSink>());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  logging::testing::redirect_output(nullptr);
  g_lab.reset();
  return 0;
}
