// Real runtimes on real hosts of the lab (tests/lab/lab.sh): each host's code runs on a worker
// thread inside that host's namespace, driven the way the programs drive it (a loop calling
// sync every few milliseconds). Where a test needs a time point (probe period, fallback delay,
// scan timeout) it passes `now` values instead of waiting; the network itself is never faked.
// nftables rules on a host stand in for a firewall or an access point that drops UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab_netns.hpp"
#include "netns_worker.hpp"
#include "voxt_discovery/registry.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_discovery_runtime/lan_addresses.hpp"
#include "voxt_discovery_runtime/lan_capability.hpp"
#include "voxt_discovery_runtime/tcp_fallback.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_net/udp.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::discovery_runtime {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;
using net::SocketAddress;
using net::wall_clock_ms;
using protocol::DevicePlatform;
using protocol::Envelope;
using protocol::SessionState;
using spdlog::level::info;
using spdlog::level::warn;

// The third port is set here but absent from a synthetic announcement, so comparing services tells
// a real answer from a made-up one.
const protocol::ServicePorts kDeskPorts{38218, 38219, 38220};
// Zero ports and no third one: the phone side offers no services.
const protocol::ServicePorts kPhonePorts{0, 0, std::nullopt};

protocol::DeviceInfo desktop(std::string id, std::string name) {
  return protocol::desktop_device(std::move(id), std::move(name), DevicePlatform::Linux);
}
protocol::DeviceInfo phone_identity() {
  return protocol::mobile_device("phone-1", "Phone", DevicePlatform::Android);
}

// Our code on one lab host. Only the worker touches the manager and the runtime.
class Device {
 public:
  // The manager is built on the test's thread, before the worker has anything to run; from then on
  // it is used through the worker alone.
  Device(const lab::Host& host, protocol::DeviceInfo identity)
      : manager_(std::move(identity)), worker_(host.netns) {}
  // The tick uses runtime_ and manager_, so it is taken away before any member is destroyed.
  ~Device() { worker_.clear_tick(); }

  // Creates the runtime on the host; the error text when that fails.
  std::optional<std::string> start(protocol::ServicePorts ports) {
    // The runtime has to be created on the worker, because a socket belongs to the network
    // namespace of the thread that opens it.
    return worker_.run([&]() -> std::optional<std::string> {
      auto runtime = DiscoveryRuntime::best_available(manager_.local_device(), ports);
      if (!runtime) {
        return runtime.error();
      }
      // The other methods dereference runtime_ without a check, so a test must see start succeed
      // before it calls them.
      runtime_.emplace(std::move(*runtime));
      return std::nullopt;
    });
  }
  // Like a program's main loop; `clock` gives the `now` of each pass.
  void loop(std::function<std::uint64_t()> clock, std::chrono::milliseconds period = 10ms) {
    // `clock` is called on the worker's thread, so whatever it captures must stay valid until the
    // loop is stopped.
    worker_.set_tick([this, clock = std::move(clock)] { (void)runtime_->sync(manager_, clock()); },
                     period);
  }
  // After this, passes happen only when a test asks for them through sync, which makes exact log
  // counts possible.
  void stop_loop() { worker_.clear_tick(); }
  void start_scan(std::uint64_t now) {
    worker_.run([&] {
      // Manager and runtime start with the same `now` and within one call on the worker, so no
      // pass of the loop can see one started and the other not.
      manager_.start_discovery(now);
      runtime_->start_scan(manager_.local_device(), now);
    });
  }
  std::expected<net::NextDue, std::string> sync(std::uint64_t now) {
    // Hands the error on, so that a test can assert that the pass itself succeeded.
    return worker_.run([&] { return runtime_->sync(manager_, now); });
  }
  // Passes at `now` until the TCP sweep started by an earlier pass has ended and its
  // candidates are in: the sweep runs on a thread of its own for about a second.
  bool finish_sweep(std::uint64_t now) {
    return test_support::eventually(
        [&] {
          // Every pass uses the same `now`: real time goes by while the sweep runs, but the scan's
          // own timers do not advance. The pass comes before the check because it is sync that
          // brings the results in.
          return worker_.run([&] {
            (void)runtime_->sync(manager_, now);
            return !runtime_->sweep_in_flight();
          });
        },
        5s);
  }
  // `fn(manager, runtime)` on the host's thread.
  template <typename Fn>
  auto inspect(Fn fn) {
    return worker_.run([&] { return fn(manager_, *runtime_); });
  }
  // The keys are copied on the worker's thread, so the test compares a list that no later pass can
  // change. A key has the form <device id>@<address>.
  std::vector<std::string> keys() {
    return inspect([](const core::ConnectionManager& manager, const DiscoveryRuntime&) {
      std::vector<std::string> keys;
      for (const auto& [key, candidate] : manager.discovery().candidates()) {
        keys.push_back(key);
      }
      return keys;
    });
  }
  std::uint16_t udp_port() {
    return inspect([](const core::ConnectionManager&, DiscoveryRuntime& runtime) {
      // The cast to a reference throws if the backend is not the LAN one, which fails the test at
      // once instead of reading a wrong object.
      return dynamic_cast<LanDiscoveryBackend&>(runtime.backend()).local_address()->port();
    });
  }
  lab::NetnsWorker& worker() { return worker_; }

 private:
  core::ConnectionManager manager_;
  std::optional<DiscoveryRuntime> runtime_;
  // Last, so that it stops before the runtime and the manager go.
  lab::NetnsWorker worker_;
};

using test_support::eventually;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class DiscoveryLab : public ::testing::Test {
 protected:
  // The lab is started once for the suite. A failed ASSERT here only leaves this function, which
  // is why SetUp checks lab_ again for each test.
  static void SetUpTestSuite() {
    auto started = lab::Lab::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    lab_.emplace(std::move(*started));
  }
  static void TearDownTestSuite() { lab_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(lab_.has_value());
    for (const auto host : lab::Lab::kHosts) {
      // Firewall rules belong to the host and not to the test, so they are cleared both before and
      // after; a test that stops early cannot affect the next one.
      lab_->allow_all(host);
    }
  }
  void TearDown() override {
    for (const auto host : lab::Lab::kHosts) {
      lab_->allow_all(host);
    }
  }
  static const lab::Lab& lab() { return *lab_; }

  // What a firewall that only stops broadcasts does: unicast to 38217 still gets through.
  static bool drop_udp_broadcasts(std::string_view host) {
    // The commands are joined by &&, so status 0 means that table, chain and rule are all in
    // place. The chain has no policy of its own and accepts by default, so the one rule is all it
    // drops.
    return lab()
               .exec(host,
                     "nft add table inet voxt_lab && nft add chain inet voxt_lab input "
                     "'{ type filter hook input priority 0; }' && nft add rule inet voxt_lab "
                     "input udp dport 38217 meta pkttype broadcast drop")
               .status == 0;
  }

  // Static because the suite's set-up and tear-down are static functions and every test shares the
  // one lab.
  static inline std::optional<lab::Lab> lab_;
  // GoogleTest makes a new fixture object for each test, so the line counts do not include lines
  // from earlier tests.
  test_support::LogCapture logs_;
};

TEST_F(DiscoveryLab, PhoneFindsDesktopByBroadcastWithinOneProbePeriod) {
  Device desk(lab().desk(), desktop("desk-1", "Desk"));
  Device phone(lab().phone1(), phone_identity());
  ASSERT_EQ(desk.start(kDeskPorts), std::nullopt);
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  // The desk must be looping before the phone scans, since only a running sync reads the probe and
  // answers it.
  desk.loop(wall_clock_ms);

  const auto t0 = wall_clock_ms();
  phone.start_scan(t0);
  // The phone's clock stays short of its next probe: what it finds, the first probe found.
  phone.loop([t0] { return t0 + 1; }, 2ms);
  ASSERT_TRUE(eventually([&] { return !phone.keys().empty(); })) << logs_.dump();
  phone.stop_loop();

  EXPECT_EQ(phone.keys(), std::vector<std::string>{"desk-1@10.77.0.10"});
  phone.inspect([&](const core::ConnectionManager& manager, DiscoveryRuntime& runtime) {
    const auto candidate = manager.candidate("desk-1@10.77.0.10");
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->device.device_name, "Desk");
    // The name and address are those of an answered broadcast; the TCP fallback would have given
    // another network name if it had to make the entry up.
    EXPECT_EQ(candidate->network, (protocol::NetworkInfo{protocol::NetworkKind::LanWifi,
                                                         "LAN Discovery", "10.77.0.10"}));
    EXPECT_EQ(candidate->services, kDeskPorts);
    EXPECT_EQ(manager.state(), SessionState::Discovering);
    // Finding a candidate ends the scan's timing, while the manager stays in Discovering.
    EXPECT_FALSE(runtime.active_scan_started_at().has_value());
    // The next probe is still due at t0 + 1500 and the phone's clock never passed t0 + 1, so the
    // candidate came from the first probe.
    EXPECT_EQ(dynamic_cast<LanDiscoveryBackend&>(runtime.backend()).next_probe_at(), t0 + 1500);
  });
  // The one probe reached the desk twice: by limited and by subnet broadcast (the second
  // copy may be handled by a later pass of the desk's loop).
  const auto probe_line =
      "discovery probe from `Phone` (Android) via 10.77.0.21:" + std::to_string(phone.udp_port());
  // Waits for at least two lines, then stops the loop before the exact count below; counting at
  // once could miss the second copy. The port in the line ties it to this phone's socket.
  EXPECT_TRUE(eventually([&] { return logs_.count(info, probe_line) >= 2; })) << logs_.dump();
  desk.stop_loop();
  EXPECT_EQ(logs_.count(info, probe_line), 2u) << logs_.dump();
  EXPECT_GE(logs_.count(info,
                        "discovery runtime received candidate `Desk` platform=Linux "
                        "ip=Some(\"10.77.0.10\")"),
            1u);
}

TEST_F(DiscoveryLab, DevicesIgnoreTheirOwnProbesAndAnnouncements) {
  // Two hosts share one device id, as two headless hosts do: each takes the other's datagrams
  // for its own. A phone still lists both, keyed by address.
  Device desk(lab().desk(), desktop("desk-1", "Desk"));
  // Same id as the desk but another address, which is the case that a check of ids alone cannot
  // tell from the desk's own datagrams.
  Device twin(lab().spare(), desktop("desk-1", "Desk"));
  Device phone(lab().phone1(), phone_identity());
  ASSERT_EQ(desk.start(kDeskPorts), std::nullopt);
  ASSERT_EQ(twin.start(kDeskPorts), std::nullopt);
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  // A bystander on the discovery port proves the desk's probe and announcement went out.
  auto witness = lab::run_in_netns(lab().phone2().netns, [] {
    // Opened inside the second phone's namespace and then read from the test's thread: a socket
    // stays in the namespace where it was made.
    return net::UdpSocket::bind(SocketAddress(IpAddress::unspecified_v4(), 38217));
  });
  ASSERT_TRUE(witness.has_value());
  // A short timeout lets the check below return and be tried again instead of blocking for good
  // when nothing arrives.
  ASSERT_TRUE(witness->set_read_timeout(200ms));

  // The witness is already bound at this point; a probe sent earlier would have been missed.
  desk.start_scan(wall_clock_ms());
  desk.loop(wall_clock_ms);
  twin.loop(wall_clock_ms);
  const auto t0 = wall_clock_ms();
  phone.start_scan(t0);
  phone.loop([t0] { return t0 + 1; }, 5ms);

  bool heard_probe = false;
  bool heard_announcement = false;
  std::vector<std::uint8_t> buffer(16384);
  ASSERT_TRUE(eventually([&] {
    // Filtered by address because the twin and the phone broadcast on the same network, and the
    // twin carries the same device id as the desk.
    if (auto got = witness->recv_from(buffer); got && got->from.ip().to_string() == "10.77.0.10") {
      auto envelope = Envelope::from_json(
          std::string_view(reinterpret_cast<const char*>(buffer.data()), got->size));
      // The flags are kept between attempts, since probe and announcement arrive in separate
      // datagrams and in either order.
      heard_probe = heard_probe ||
                    (envelope && std::holds_alternative<protocol::DiscoveryProbe>(envelope->body));
      heard_announcement =
          heard_announcement ||
          (envelope && std::holds_alternative<protocol::DiscoveryAnnouncement>(envelope->body));
    }
    return heard_probe && heard_announcement;
  }));
  ASSERT_TRUE(eventually([&] { return phone.keys().size() == 2; })) << logs_.dump();
  // The phone's one probe, by two broadcasts, at two desktops.
  const auto phone_probes = [&] {
    return logs_.count_prefix(info, "discovery probe from `Phone` (Android) via 10.77.0.21:");
  };
  // One probe by two broadcasts at two desktops makes 1 x 2 x 2 = 4 lines.
  EXPECT_TRUE(eventually([&] { return phone_probes() >= 4; })) << logs_.dump();
  // One more pass each drains whatever of their own is still queued.
  desk.stop_loop();
  twin.stop_loop();
  // The loops are stopped first, so these are the last passes and the counts below are final.
  ASSERT_TRUE(desk.sync(wall_clock_ms()));
  ASSERT_TRUE(twin.sync(wall_clock_ms()));

  EXPECT_EQ(phone.keys(), (std::vector<std::string>{"desk-1@10.77.0.10", "desk-1@10.77.0.30"}));
  // Both desktops heard each other's traffic, yet neither lists the other, because the shared id
  // makes it look like their own.
  EXPECT_TRUE(desk.keys().empty());
  EXPECT_TRUE(twin.keys().empty());
  EXPECT_EQ(logs_.count_prefix(info, "discovery probe from `Desk`"), 0u) << logs_.dump();
  // Exactly four, now that both queues have been drained: a second probe from the phone would have
  // raised the count.
  EXPECT_EQ(phone_probes(), 4u);
}

TEST_F(DiscoveryLab, EveryAnnouncementGetsItsSendersAddress) {
  Device phone(lab().phone1(), phone_identity());
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  // The announcements go straight to the phone's socket by unicast, so the phone needs no scan to
  // receive them.
  const SocketAddress phone_address(*IpAddress::parse("10.77.0.21"), phone.udp_port());
  auto sender = lab::run_in_netns(lab().phone2().netns, [] {
    return net::UdpSocket::bind(SocketAddress(IpAddress::unspecified_v4(), 0));
  });
  ASSERT_TRUE(sender.has_value());

  // One claim per row: none, empty, loopback, unspecified, an address nobody holds, and the desk's
  // address. Each key must end in the sender's 10.77.0.22.
  const struct {
    const char* id;
    std::optional<std::string> claimed;
    const char* key;
  } cases[] = {
      {"a", std::nullopt, "a@10.77.0.22"}, {"b", "", "b@10.77.0.22"},
      {"c", "127.0.0.1", "c@10.77.0.22"},  {"d", "0.0.0.0", "d@10.77.0.22"},
      {"e", "10.77.0.99", "e@10.77.0.22"}, {"f", "10.77.0.10", "f@10.77.0.22"},
  };
  // The ids rise from a to f, so the order of sending is also the sorted order of the keys.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const auto announcement = *Envelope::to_json(Envelope::make(
        wall_clock_ms(),
        protocol::DiscoveryAnnouncement{
            desktop(c.id, c.id), SessionState::Idle,
            protocol::NetworkInfo{protocol::NetworkKind::LanWifi, "x", c.claimed}, kDeskPorts}));
    ASSERT_TRUE(sender->send_to(bytes_of(announcement), phone_address));
    expected.emplace_back(c.key);
  }
  // The phone has no loop in this test; the check makes the passes itself until all six have been
  // read.
  ASSERT_TRUE(eventually([&] {
    (void)phone.sync(wall_clock_ms());
    return phone.keys().size() == expected.size();
  }));
  EXPECT_EQ(phone.keys(), expected);
  // The two that named other hosts were reported; the rest only could not tell.
  EXPECT_EQ(logs_.count_prefix(warn, "discovery announcement of "), 1u) << logs_.dump();
  EXPECT_EQ(logs_.count(warn, R"(discovery announcement of `e` from 10.77.0.22:)" +
                                  std::to_string(sender->local_address()->port()) +
                                  R"( claims address "10.77.0.99"; using the sender's)"),
            1u)
      << logs_.dump();
}

TEST_F(DiscoveryLab, TcpFallbackAsksAHostWhoseBroadcastsAreDroppedByUnicastProbe) {
  Device desk(lab().desk(), desktop("desk-1", "Desk"));
  Device phone(lab().phone1(), phone_identity());
  ASSERT_EQ(desk.start(kDeskPorts), std::nullopt);
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  // Nothing calls accept on this listener. The system completes the handshake for a listening
  // socket by itself, and that is all the sweep looks for.
  auto control = lab::run_in_netns(lab().desk().netns, [] {
    return net::TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
  });
  ASSERT_TRUE(control.has_value());
  // In place before the phone scans, so that neither of its broadcasts reaches the desk.
  ASSERT_TRUE(drop_udp_broadcasts("desk"));
  desk.loop(wall_clock_ms);

  const auto t0 = wall_clock_ms();
  phone.start_scan(t0);
  // One millisecond short of the fallback delay: nothing may have been found yet, which also shows
  // that the broadcasts really are blocked.
  ASSERT_TRUE(phone.sync(t0 + 2499));
  EXPECT_TRUE(phone.keys().empty());
  ASSERT_TRUE(phone.sync(t0 + 2500));
  // The pass before this only starts the sweep; the results come in with a later pass at the same
  // `now`.
  ASSERT_TRUE(phone.finish_sweep(t0 + 2500));

  // The desk's own id, and not one beginning with tcp-, shows that the unicast probe was answered.
  ASSERT_EQ(phone.keys(), std::vector<std::string>{"desk-1@10.77.0.10"}) << logs_.dump();
  phone.inspect([](const core::ConnectionManager& manager, const DiscoveryRuntime&) {
    const auto candidate = manager.candidate("desk-1@10.77.0.10");
    ASSERT_TRUE(candidate.has_value());
    // These values can only come from the desk's own announcement; a synthetic one has another
    // network name and no third port.
    EXPECT_EQ(candidate->network.name, "LAN Discovery");
    EXPECT_EQ(candidate->services, kDeskPorts);
  });
  EXPECT_EQ(logs_.count(info,
                        "running TCP fallback scan after 2500 ms (0 known udp candidate "
                        "ip(s))"),
            1u);
  // The candidate is real, yet it is logged as a fallback one, because the sweep and not a
  // broadcast led to it.
  EXPECT_EQ(logs_.count(info,
                        "tcp fallback candidate `Desk` platform=Linux "
                        "ip=Some(\"10.77.0.10\")"),
            1u)
      << logs_.dump();
}

TEST_F(DiscoveryLab, TcpFallbackOffersAControlPortThatNeverAnswersUdpAsASyntheticDesktop) {
  Device desk(lab().desk(), desktop("desk-1", "Desk"));
  Device phone(lab().phone1(), phone_identity());
  ASSERT_EQ(desk.start(kDeskPorts), std::nullopt);
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  auto control = lab::run_in_netns(lab().desk().netns, [] {
    return net::TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
  });
  ASSERT_TRUE(control.has_value());
  // Unlike drop_udp_broadcasts, this stops unicast to the port as well, so the sweep's probe goes
  // unanswered too.
  ASSERT_TRUE(lab().drop_udp("desk", 38217));
  // The desk keeps looping, so its silence is due to the rule and not to a runtime that reads
  // nothing.
  desk.loop(wall_clock_ms);

  const auto t0 = wall_clock_ms();
  phone.start_scan(t0);
  ASSERT_TRUE(phone.sync(t0 + 2500));
  ASSERT_TRUE(phone.finish_sweep(t0 + 2500));

  ASSERT_EQ(phone.keys(), std::vector<std::string>{"tcp-10.77.0.10@10.77.0.10"}) << logs_.dump();
  phone.inspect([](const core::ConnectionManager& manager, const DiscoveryRuntime&) {
    const auto candidate = manager.candidate("tcp-10.77.0.10@10.77.0.10");
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->device.device_name, "Desktop (10.77.0.10)");
    EXPECT_EQ(candidate->device.platform, DevicePlatform::Unknown);
    EXPECT_EQ(candidate->network, (protocol::NetworkInfo{protocol::NetworkKind::LanWifi,
                                                         "LAN TCP Fallback", "10.77.0.10"}));
    // The first two ports equal the desk's only because the assumed ones are the same numbers; the
    // third stays unset although the desk has 38220.
    EXPECT_EQ(candidate->services, (protocol::ServicePorts{38218, 38219, std::nullopt}));
  });
  EXPECT_EQ(logs_.count(info,
                        "tcp fallback candidate `Desktop (10.77.0.10)` platform=Unknown "
                        "ip=Some(\"10.77.0.10\")"),
            1u);
  // No probe, broadcast or unicast, got through to the desk's runtime.
  EXPECT_EQ(logs_.count_prefix(info, "discovery probe from"), 0u) << logs_.dump();
}

TEST_F(DiscoveryLab, TcpFallbackSkipsHostsAlreadyKnown) {
  Device desk(lab().desk(), desktop("desk-1", "Desk"));
  Device phone(lab().phone1(), phone_identity());
  ASSERT_EQ(desk.start(kDeskPorts), std::nullopt);
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  // The desk's control port is open too, so the sweep does find it; what keeps it out of the
  // results is the check against known addresses.
  auto desk_control = lab::run_in_netns(lab().desk().netns, [] {
    return net::TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
  });
  // The spare host has an open control port and no discovery runtime. Its synthetic entry proves
  // that the sweep ran, so the desk was skipped and not merely missed.
  auto bare = lab::run_in_netns(lab().spare().netns, [] {
    return net::TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
  });
  ASSERT_TRUE(desk_control.has_value());
  ASSERT_TRUE(bare.has_value());
  desk.loop(wall_clock_ms);

  const auto t0 = wall_clock_ms();
  phone.start_scan(t0);
  // Passes stay at t0 + 1, well before the fallback delay, so the desk becomes known by broadcast.
  ASSERT_TRUE(eventually([&] {
    (void)phone.sync(t0 + 1);
    return !phone.keys().empty();
  }));
  // From now on a probe to the desk would go unanswered and leave a synthetic entry behind.
  ASSERT_TRUE(lab().drop_udp("desk", 38217));
  ASSERT_TRUE(phone.sync(t0 + 2500));
  ASSERT_TRUE(phone.finish_sweep(t0 + 2500));

  EXPECT_EQ(phone.keys(),
            (std::vector<std::string>{"desk-1@10.77.0.10", "tcp-10.77.0.30@10.77.0.30"}))
      << logs_.dump();
  EXPECT_EQ(logs_.count(info,
                        "running TCP fallback scan after 2500 ms (1 known udp candidate "
                        "ip(s))"),
            1u);
  // The single fallback line belongs to the spare host.
  EXPECT_EQ(logs_.count_prefix(info, "tcp fallback candidate "), 1u) << logs_.dump();
}

TEST_F(DiscoveryLab, ScanWithNobodyThereTimesOutOnce8000MsAfterItsStart) {
  Device phone(lab().phone2(), phone_identity());
  ASSERT_EQ(phone.start(kPhonePorts), std::nullopt);
  const auto timeouts = [&] { return logs_.count(warn, "discovery scan timed out after 8000 ms"); };
  const auto t0 = wall_clock_ms();
  phone.start_scan(t0);
  // One pass this late is past both the probe period and the fallback delay, but 1 ms before the
  // timeout.
  ASSERT_TRUE(phone.sync(t0 + 7999));  // probes again and sweeps: nobody
  // Lets the sweep end with nothing found before the timeout is due, so that no late result can
  // mix with it.
  ASSERT_TRUE(phone.finish_sweep(t0 + 7999));
  EXPECT_EQ(timeouts(), 0u);
  ASSERT_TRUE(phone.sync(t0 + 8000));
  // Two more passes after the timeout, one right behind it and one much later, check that it is
  // not reported again.
  ASSERT_TRUE(phone.sync(t0 + 8001));
  ASSERT_TRUE(phone.sync(t0 + 20000));
  EXPECT_EQ(timeouts(), 1u) << logs_.dump();
  phone.inspect([](const core::ConnectionManager& manager, const DiscoveryRuntime& runtime) {
    EXPECT_EQ(manager.state(), SessionState::Error);
    EXPECT_EQ(manager.session().last_error, discovery::discovery_timeout_error());
    EXPECT_TRUE(manager.discovery().candidates().empty());
    // With no active scan left, the later passes have nothing to time out.
    EXPECT_FALSE(runtime.active_scan_started_at().has_value());
    // The flag outlives the scan: it still tells that this scan had its one sweep.
    EXPECT_TRUE(runtime.tcp_fallback_attempted());
  });
}

TEST_F(DiscoveryLab, TwoAddressesInOneSlash24GiveOneBroadcastTargetAndOneSweepGroup) {
  // A second address that the route to 1.1.1.1 prefers, the way a second interface would.
  const auto added = lab().exec("spare",
                                "ip addr add 10.77.0.31/24 dev eth0 && ip route add 1.1.1.1/32 "
                                "via 10.77.0.1 dev eth0 onlink src 10.77.0.31");
  struct Undo {
    // Created before the assertion on `added`, so it also runs when that one ends the test. The
    // semicolon lets the address be removed even if deleting the route fails.
    ~Undo() { lab().exec("spare", "ip route del 1.1.1.1/32; ip addr del 10.77.0.31/24 dev eth0"); }
  } undo;
  ASSERT_EQ(added.status, 0);

  const auto usable =
      lab::run_in_netns(lab().spare().netns, [] { return list_usable_lan_ipv4s(); });
  // Both addresses are listed, in the order in which the route lookups gave them.
  ASSERT_EQ(usable, (std::vector<std::string>{"10.77.0.30", "10.77.0.31"}));
  const auto targets = lab::run_in_netns(lab().spare().netns, [&] {
    return discovery_broadcast_targets(std::string_view(usable.front()));
  });
  // The limited broadcast comes first, then one subnet broadcast for the two addresses.
  EXPECT_EQ(targets, (std::vector<SocketAddress>{*SocketAddress::parse("255.255.255.255:38217"),
                                                 *SocketAddress::parse("10.77.0.255:38217")}));
  // Both addresses are in own_hosts, so the sweep of this group leaves out 30 and 31.
  EXPECT_EQ(group_by_subnet24(usable), (std::vector<SweepGroup>{{"10.77.0", {30, 31}}}));
}

TEST_F(DiscoveryLab, LanCapabilityOfAHostWithAnAddress) {
  const LanCapabilityReport open{true, "10.77.0.21", true, true, true, std::nullopt};
  const struct {
    const char* name;
    // Ports whose outgoing UDP is dropped on the host: 9 is used by the unicast probe and 38217 by
    // the broadcast.
    std::vector<int> dropped_out;
    LanCapabilityReport expected;
  } cases[] = {
      {"nothing dropped", {}, open},
      // The broadcast that goes out outweighs the refused unicast.
      {"unicast to the network refused", {9}, open},
      {"everything refused",
       {9, 38217},
       {true, "10.77.0.21", true, false, false, LanIssueCode::LocalNetworkDenied}},
  };
  for (const auto& c : cases) {
    // Rules add up, so each case starts from a clean host; otherwise the rule of the second case
    // would still hold in the third.
    ASSERT_TRUE(lab().allow_all("ph1"));
    for (const int port : c.dropped_out) {
      // Dropping on the way out, not at the receiver, is what makes the send itself fail with a
      // permission error; a drop further on would go unnoticed by the sender.
      ASSERT_TRUE(lab().drop_udp("ph1", port, "out"));
    }
    // Run in the phone's namespace, because both the route lookups and the sockets must see that
    // host's network and rules.
    const auto report =
        lab::run_in_netns(lab().phone1().netns, [] { return probe_lan_capability(); });
    EXPECT_EQ(report, c.expected) << c.name << "\n" << logs_.dump();
  }
  // Fixes the key names, their order and the null of a report without an issue, all of which a
  // reader of this JSON sees.
  EXPECT_EQ(protocol::json::dump(encode(open)),
            R"({"hasIpv4":true,"ipv4":"10.77.0.21","socketBound":true,"broadcastSent":true,)"
            R"("localNetworkAccess":true,"issueCode":null})");
}

}  // namespace
}  // namespace voxt::discovery_runtime
