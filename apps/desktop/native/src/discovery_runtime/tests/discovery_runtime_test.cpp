// The runtime's pass (ingest, prune, fallback schedule, scan completion) over a scripted
// backend, then the real UDP backend over loopback: this namespace has no LAN address, so
// every broadcast fails to leave and a raw socket on 127.0.0.1 plays the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "voxt_discovery/registry.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_discovery_runtime/messages.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::discovery_runtime {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;
using net::SocketAddress;
using net::UdpSocket;
using protocol::DevicePlatform;
using protocol::Envelope;
using protocol::SessionState;
using spdlog::level::info;
using spdlog::level::warn;

// Base of the millisecond clock. The tests pass `now` in by hand, so offsets such as kT + 2499 hit
// a deadline to the millisecond without sleeping.
constexpr std::uint64_t kT = 1700000000000;
const protocol::ServicePorts kPorts{38218, 38219, std::nullopt};

protocol::DeviceInfo desk(std::string id = "desk-1", std::string name = "Desk") {
  return protocol::desktop_device(std::move(id), std::move(name), DevicePlatform::Linux);
}
protocol::DeviceInfo phone(std::string id = "phone-1") {
  return protocol::mobile_device(std::move(id), "Phone", DevicePlatform::Android);
}
// Passing nullopt for `ip` gives an announcement without an address, which the registry keys by
// the bare device id; with an address the key is `id@ip`. `now` is the send time written into the
// envelope, not the time it is received.
Envelope announcement_of(const protocol::DeviceInfo& device, std::optional<std::string> ip,
                         std::uint64_t now = kT) {
  return announcement_envelope(device, kPorts, std::move(ip), now);
}

// Hands out scripted batches, one per collect, and records what it was asked.
class ScriptedBackend final : public DiscoveryBackend {
 public:
  // Held through a shared_ptr because the backend itself is moved into the runtime. The test keeps
  // its own reference, so it can queue batches and read the recorded scans after the hand-over.
  struct Script {
    std::deque<std::vector<Envelope>> batches;
    std::vector<std::uint64_t> scans;
    std::size_t collects = 0;
  };
  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void start_scan(const protocol::DeviceInfo&, std::uint64_t now_ms) override {
    script_->scans.push_back(now_ms);
  }
  std::vector<Envelope> collect(const protocol::DeviceInfo&, std::uint64_t) override {
    ++script_->collects;
    // An empty queue is an ordinary quiet pass, so a test can call sync as often as it likes and
    // script only the passes that should hear something.
    if (script_->batches.empty()) {
      return {};
    }
    // The batch is moved out before pop_front destroys its slot. Once collected, a batch is gone
    // even if the runtime then fails halfway through it.
    auto batch = std::move(script_->batches.front());
    script_->batches.pop_front();
    return batch;
  }
  std::string_view label() const override { return "scripted"; }

 private:
  std::shared_ptr<Script> script_;
};

class RuntimePass : public ::testing::Test {
 protected:
  // Rebuilds manager and runtime for another local device, discarding whatever state they held, so
  // call it before starting a scan. The script is shared and survives the swap.
  void use(protocol::DeviceInfo local) {
    manager_.emplace(std::move(local));
    runtime_.emplace(std::make_unique<ScriptedBackend>(script_), kPorts);
  }
  // Phone is the default role because it is the one with the TCP fallback; tests that want no
  // sweep switch to desk() first.
  void SetUp() override { use(phone()); }

  // Keys come out in the registry's own iteration order, and the tests compare the whole vector,
  // so both the order and the absence of extra candidates are checked.
  std::vector<std::string> keys() const {
    std::vector<std::string> result;
    for (const auto& [key, candidate] : manager_->discovery().candidates()) {
      result.push_back(key);
    }
    return result;
  }

  // Declared first so that it is destroyed last: members die in reverse order, so the runtime is
  // gone before the log capture it may still write to.
  test_support::LogCapture logs_;
  std::shared_ptr<ScriptedBackend::Script> script_ = std::make_shared<ScriptedBackend::Script>();
  // Optionals, so that use() can build both in place and replace them later.
  std::optional<core::ConnectionManager> manager_;
  std::optional<DiscoveryRuntime> runtime_;
};

TEST_F(RuntimePass, IngestsAnnouncementsAndEndsTheScanOnceACandidateIsKnown) {
  // The manager and the runtime are started separately: the first call moves the session to
  // Discovering, the second arms the runtime's scan and asks the backend to search.
  manager_->start_discovery(kT);
  runtime_->start_scan(manager_->local_device(), kT);
  EXPECT_EQ(script_->scans, std::vector<std::uint64_t>{kT});
  EXPECT_EQ(
      logs_.count(info, "starting discovery scan with backend `scripted` for local device `Phone`"),
      1u);

  script_->batches.push_back({announcement_of(desk(), "10.0.0.5"),
                              announcement_of(desk("desk-2", "Other"), std::nullopt)});
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 100));
  EXPECT_EQ(keys(), (std::vector<std::string>{"desk-1@10.0.0.5", "desk-2"}));
  // The time last seen is the pass's `now`, kT + 100, and not the kT the envelope carries, so a
  // sender's clock has no say in when its candidate goes stale.
  EXPECT_EQ(manager_->candidate("desk-1@10.0.0.5")->last_seen_ms, kT + 100);
  EXPECT_EQ(logs_.count(info,
                        "discovery runtime received candidate `Desk` platform=Linux "
                        "ip=Some(\"10.0.0.5\")"),
            1u)
      << logs_.dump();
  EXPECT_EQ(
      logs_.count(info, "discovery runtime received candidate `Other` platform=Linux ip=None"), 1u);
  EXPECT_EQ(logs_.count(info, "discovery runtime now tracks 2 candidate(s)"), 1u);
  // The scan in progress is cleared, but the time of the request stays, because the TCP fallback
  // is timed from the request.
  EXPECT_FALSE(runtime_->active_scan_started_at().has_value());
  EXPECT_EQ(runtime_->scan_requested_at(), kT);

  // Said again only when the count changes; no timeout ever follows.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 8000));
  EXPECT_EQ(logs_.count(info, "discovery runtime now tracks 2 candidate(s)"), 1u);
  // This pass comes exactly 8000 ms after the scan started, when a scan still in progress would
  // have timed out and put the session into Error.
  EXPECT_EQ(manager_->state(), SessionState::Discovering);
  // Both were last seen at kT + 100, so their age is now 8001 ms, the first value past the 8000 ms
  // limit.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 8101));  // both stale now
  EXPECT_EQ(logs_.count(info, "discovery runtime now tracks 0 candidate(s)"), 1u);
}

// Each pass says when the next one is due, so that the owner can sleep until then: the TCP
// fallback's start, the scan's timeout, the first candidate to go stale; nothing at all while
// nothing is pending (the scripted backend itself has no timers).
TEST_F(RuntimePass, EachPassSaysWhenTheNextIsDue) {
  // Runs one pass and returns the wait in milliseconds counted from `now`. A failed pass is
  // reported and yields UINT64_MAX, which matches none of the expected values; ASSERT cannot be
  // used in a lambda that returns a value.
  const auto due = [&](std::uint64_t now) -> net::NextDue {
    auto synced = runtime_->sync(*manager_, now);
    EXPECT_TRUE(synced) << synced.error();
    return synced.value_or(net::NextDue(UINT64_MAX));
  };
  EXPECT_EQ(due(kT), std::nullopt);
  manager_->start_discovery(kT);
  runtime_->start_scan(manager_->local_device(), kT);
  // Two deadlines are pending, the fallback at 2500 ms and the timeout at 8000 ms, and the nearer
  // one wins. Once the fallback has started, only the timeout is left: 8000 - 2500 = 5500.
  EXPECT_EQ(due(kT), 2500u);        // the fallback
  EXPECT_EQ(due(kT + 2000), 500u);  // still the fallback
  // The sweep runs; its end wakes the owner through a handle, the timeout is next on a clock.
  EXPECT_EQ(due(kT + 2500), 5500u);
  // Slot 1 holds the sweep's handle: a descriptor while a sweep is in flight, -1 once a pass has
  // taken its end.
  EXPECT_GE(runtime_->wait_handles()[1], 0);
  ASSERT_TRUE(test_support::eventually([&] {
    (void)runtime_->sync(*manager_, kT + 2600);
    // Each poll runs a pass before it looks, because the sweep's end is taken by a pass. The pass
    // time stays at kT + 2600, so polling for long cannot run into the scan timeout.
    return !runtime_->sweep_in_flight();
  }));
  EXPECT_EQ(runtime_->wait_handles()[1], -1);
  script_->batches.push_back({announcement_of(desk(), "10.0.0.5")});
  // A candidate ends the scan; it goes stale 8000 ms after it was last seen.
  EXPECT_EQ(due(kT + 3000), 8001u);
  // Last seen at kT + 3000, stale at kT + 3000 + 8001 = kT + 11001. Waking after 8000 ms instead
  // would find the candidate still fresh, hence the extra millisecond in the previous answer.
  EXPECT_EQ(due(kT + 11001), std::nullopt);
  EXPECT_TRUE(keys().empty());
}

TEST_F(RuntimePass, AFloodOfAnnouncementsWritesAFewLinesAndOneSum) {
  use(desk());
  std::vector<protocol::Envelope> flood;
  // Each device has its own id and address, so these are 100 separate candidates and the limit on
  // log lines is shared between them. The line break in the name must come out escaped, or one
  // name could write a second log line.
  for (int i = 0; i < 100; ++i) {
    flood.push_back(announcement_of(desk("flood-" + std::to_string(i), "Flood\nINFO forged"),
                                    "10.0.0." + std::to_string(i + 1)));
  }
  script_->batches.push_back(flood);
  ASSERT_TRUE(runtime_->sync(*manager_, kT));
  EXPECT_EQ(logs_.count_prefix(info, "discovery runtime received candidate `Flood\\nINFO forged`"),
            kDiscoveryLinesPerSecond)
      << logs_.dump();
  // The count of tracked candidates is written once per pass, after the whole batch, not once per
  // candidate.
  EXPECT_EQ(logs_.count_prefix(info, "discovery runtime now tracks"), 1u);
  // The second that opened at kT is over, so the suppressed lines are summed up: 100 announcements
  // less the 8 written leaves 92.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 1000));
  EXPECT_EQ(logs_.count(info, "92 more discovery announcement(s) in the last second"), 1u)
      << logs_.dump();
}

TEST_F(RuntimePass, ARefusedEnvelopeEndsThePassAndDropsTheRest) {
  use(desk());  // no TCP fallback in this role
  runtime_->start_scan(manager_->local_device(), kT);
  // A probe is not something the registry accepts, so the batch has a good envelope, a refused
  // one, and a good one that is never reached.
  script_->batches.push_back({announcement_of(desk("desk-2"), "10.0.0.5"),
                              probe_envelope(phone(), kT),
                              announcement_of(desk("desk-3"), "10.0.0.6")});
  const auto result = runtime_->sync(*manager_, kT + 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unexpected message for discovery registry");
  // What was ingested before the refusal stays; there is no rollback. desk-3 is lost for good,
  // since the batch had already been taken from the backend.
  EXPECT_EQ(keys(), std::vector<std::string>{"desk-2@10.0.0.5"});
  // Scan completion did not run, although a candidate is known.
  EXPECT_EQ(runtime_->active_scan_started_at(), kT);
  EXPECT_EQ(logs_.count_prefix(info, "discovery runtime now tracks"), 0u);

  // The queue is empty now, but desk-2 is still registered, so this pass completes the scan that
  // the failed one left open.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 200));
  EXPECT_FALSE(runtime_->active_scan_started_at().has_value());
}

TEST_F(RuntimePass, PrunesCandidatesSilentForMoreThan8000Ms) {
  use(desk());
  script_->batches.push_back({announcement_of(desk("desk-2"), "10.0.0.5")});
  ASSERT_TRUE(runtime_->sync(*manager_, kT));
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 8000));
  EXPECT_EQ(keys(), std::vector<std::string>{"desk-2@10.0.0.5"});
  // The limit is exclusive: an age of 8000 ms is kept and 8001 ms is pruned.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 8001));
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(logs_.count(info, "removed stale discovery candidate `desk-2@10.0.0.5`"), 1u);
}

TEST_F(RuntimePass, ScanTimesOutOnce8000MsAfterItsStartAndARestartArmsItAgain) {
  use(desk());
  const auto timeouts = [&] { return logs_.count(warn, "discovery scan timed out after 8000 ms"); };
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 50000));  // no scan: nothing to time out
  manager_->start_discovery(kT);
  runtime_->start_scan(manager_->local_device(), kT);
  // The times are unsigned, so a plain subtraction would wrap to a huge elapsed time here and end
  // the scan at once.
  ASSERT_TRUE(runtime_->sync(*manager_, kT - 5000));  // a clock that stepped back counts as 0
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 7999));
  EXPECT_EQ(timeouts(), 0u);
  EXPECT_EQ(manager_->state(), SessionState::Discovering);

  // Unlike pruning, the timeout is inclusive: it fires at exactly 8000 ms.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 8000));
  EXPECT_EQ(timeouts(), 1u);
  EXPECT_EQ(manager_->state(), SessionState::Error);
  EXPECT_EQ(manager_->session().last_error, discovery::discovery_timeout_error());
  EXPECT_FALSE(runtime_->active_scan_started_at().has_value());
  // The timeout cleared the active scan, so later passes have nothing to time out and neither the
  // warning nor the error is raised again.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 8001));
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 30000));
  EXPECT_EQ(timeouts(), 1u);

  // A restart while scanning pushes the deadline out.
  runtime_->start_scan(manager_->local_device(), kT + 40000);
  // The deadline moves from kT + 48000 to kT + 52000. The next pass falls on the old deadline and
  // must stay silent.
  runtime_->start_scan(manager_->local_device(), kT + 44000);
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 48000));
  EXPECT_EQ(timeouts(), 1u);
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 52000));
  EXPECT_EQ(timeouts(), 2u);
}

TEST_F(RuntimePass, TcpFallbackRunsOncePerScanOnAPhone2500MsAfterTheScanStarted) {
  const auto runs = [&] {
    // Matched by prefix because the rest of the line gives the number of addresses already known
    // over UDP, which varies.
    return logs_.count_prefix(info, "running TCP fallback scan after 2500 ms (");
  };
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 50000));  // never before a scan
  runtime_->start_scan(manager_->local_device(), kT);
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 2499));
  EXPECT_EQ(runs(), 0u);
  EXPECT_FALSE(runtime_->tcp_fallback_attempted());
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 2500));
  EXPECT_EQ(runs(), 1u);
  EXPECT_TRUE(runtime_->tcp_fallback_attempted());
  // Keyed to the request, not to the scan in progress: it ran although the scan may be over.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 9000));
  // At kT + 9000 the request is still far more than 2500 ms old, so only the attempted flag keeps
  // the fallback from running a second time.
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(logs_.count(info,
                        "running TCP fallback scan after 2500 ms (0 known udp candidate "
                        "ip(s))"),
            1u);

  // The sweep runs on a thread of its own; a later pass takes its end.
  ASSERT_TRUE(test_support::eventually([&] {
    (void)runtime_->sync(*manager_, kT + 9000);
    return !runtime_->sweep_in_flight();
  }));
  // A new request clears the attempted flag and restarts the delay, so the second run is due at kT
  // + 10000 + 2500 = kT + 12500.
  runtime_->start_scan(manager_->local_device(), kT + 10000);
  EXPECT_FALSE(runtime_->tcp_fallback_attempted());
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 12500));
  EXPECT_EQ(runs(), 2u);
}

TEST_F(RuntimePass, DesktopsNeverSweep) {
  use(desk());
  runtime_->start_scan(manager_->local_device(), kT);
  // The same moment at which a phone would start its sweep; on a desktop even the attempted flag
  // stays unset.
  ASSERT_TRUE(runtime_->sync(*manager_, kT + 2500));
  EXPECT_FALSE(runtime_->tcp_fallback_attempted());
  EXPECT_EQ(logs_.count_prefix(info, "running TCP fallback scan"), 0u);
}

// --- the UDP backend over loopback -------------------------------------------------------

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // The span only borrows the text, so the string behind it must live until the send has returned.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class LoopbackPeer {
 public:
  // Port 0 lets the system pick a free port, so the peer never competes with the desktop backend
  // for 38217. Tests read the chosen port back to build the expected log lines.
  LoopbackPeer() : socket_(*UdpSocket::bind(SocketAddress(IpAddress::loopback_v4(), 0))) {
    EXPECT_TRUE(socket_.set_read_timeout(1s));
  }
  void send(std::string_view bytes, std::uint16_t port) {
    ASSERT_TRUE(socket_.send_to(bytes_of(bytes), SocketAddress(IpAddress::loopback_v4(), port)));
  }
  void send(const Envelope& envelope, std::uint16_t port) {
    send(*Envelope::to_json(envelope), port);
  }
  // Returns nullopt when nothing arrives within `wait`, which a test may expect. A datagram that
  // does not parse also gives nullopt but fails the test as well.
  std::optional<Envelope> receive(std::chrono::milliseconds wait = 1s) {
    EXPECT_TRUE(socket_.set_read_timeout(wait));
    std::vector<std::uint8_t> buffer(16384);
    auto got = socket_.recv_from(buffer);
    if (!got) {
      return std::nullopt;
    }
    // Only the received bytes are parsed; the rest of the buffer is zero fill and would break the
    // JSON.
    auto envelope = Envelope::from_json(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), got->size));
    EXPECT_TRUE(envelope.has_value());
    return envelope ? std::optional(*envelope) : std::nullopt;
  }
  std::uint16_t port() const { return socket_.local_address()->port(); }

 private:
  UdpSocket socket_;
};

LanDiscoveryBackend& lan(DiscoveryRuntime& runtime) {
  // A reference cast throws std::bad_cast if the runtime holds another kind of backend. The
  // backend belongs to the runtime, so the reference must not outlive it.
  return dynamic_cast<LanDiscoveryBackend&>(runtime.backend());
}

TEST(LanBackend, BindsTheDiscoveryPortOnlyForTheDesktopRole) {
  test_support::LogCapture logs;
  auto desktop = DiscoveryRuntime::best_available(desk(), kPorts);
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  EXPECT_EQ(lan(*desktop).local_address()->port(), 38217);
  EXPECT_EQ(lan(*desktop).services(), kPorts);
  EXPECT_EQ(desktop->backend().label(), "lan_udp");
  EXPECT_EQ(desktop->scan_timeout_ms(), 8000u);
  EXPECT_FALSE(desktop->active_scan_started_at().has_value());
  EXPECT_EQ(logs.count(info, "using discovery backend `lan_udp`"), 1u);

  // `desktop` is still alive and holds the fixed port, so this succeeds only because a phone takes
  // a different one.
  auto mobile = DiscoveryRuntime::best_available(phone(), kPorts);
  ASSERT_TRUE(mobile.has_value()) << mobile.error();
  EXPECT_NE(lan(*mobile).local_address()->port(), 38217);

  // The first desktop runtime still owns the port, so the bind fails and its system error text is
  // appended to the message shown to the user.
  const auto taken = DiscoveryRuntime::best_available(desk("desk-2"), kPorts);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with("无法启动局域网发现服务（UDP 38217）："));
  EXPECT_NE(taken.error().find("Address already in use"), std::string::npos) << taken.error();
}

TEST(LanBackend, DesktopAnswersProbesAndAnnouncesWithoutAnAddressToLimitedBroadcastOnly) {
  test_support::LogCapture logs;
  auto runtime = *DiscoveryRuntime::best_available(desk(), kPorts);
  core::ConnectionManager manager(desk());
  LoopbackPeer peer;
  peer.send(probe_envelope(phone(), kT), 38217);
  ASSERT_TRUE(runtime.sync(manager, kT));

  // First collect announces at once (the last announcement time starts at 0) to the one
  // target there is, which cannot leave a namespace without routes.
  EXPECT_EQ(lan(runtime).last_announcement_at(), kT);
  EXPECT_EQ(logs.count_prefix(warn, "failed to send discovery datagram to "), 1u) << logs.dump();
  EXPECT_EQ(logs.count_prefix(warn, "failed to send discovery datagram to 255.255.255.255:38217: "),
            1u);
  EXPECT_EQ(logs.count(info, "discovery probe from `Phone` (Android) via 127.0.0.1:" +
                                 std::to_string(peer.port())),
            1u)
      << logs.dump();

  const auto answer = peer.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, announcement_envelope(desk(), kPorts, std::nullopt, kT));

  // Not yet due again: no second announcement before 2500 ms.
  ASSERT_TRUE(runtime.sync(manager, kT + 2499));
  EXPECT_EQ(lan(runtime).last_announcement_at(), kT);
  ASSERT_TRUE(runtime.sync(manager, kT + 2500));
  EXPECT_EQ(lan(runtime).last_announcement_at(), kT + 2500);
  // The same failure again is not written again within the minute; it is counted, and the
  // minute's line carries the count.
  constexpr std::string_view kLimited = "255.255.255.255:38217";
  EXPECT_EQ(lan(runtime).send_failures().failures(kLimited), 2u);
  EXPECT_EQ(logs.count_prefix(warn, "failed to send discovery datagram to "), 1u) << logs.dump();
  ASSERT_TRUE(runtime.sync(manager, kT + 59'999));
  EXPECT_EQ(lan(runtime).send_failures().failures(kLimited), 3u);
  EXPECT_EQ(logs.count_prefix(warn, "failed to send discovery datagram to "), 1u);
  ASSERT_TRUE(runtime.sync(manager, kT + 62'500));
  EXPECT_EQ(logs.count_prefix(warn, "failed to send discovery datagram to "), 2u);
  EXPECT_EQ(logs.count_prefix(warn, "failed to send discovery datagram to 255.255.255.255:38217: "),
            2u);
  const auto lines = logs.lines();
  const auto minute = std::find_if(lines.rbegin(), lines.rend(), [](const auto& line) {
    return line.text.starts_with("failed to send discovery datagram to ");
  });
  ASSERT_NE(minute, lines.rend());
  EXPECT_TRUE(minute->text.ends_with(" (3 failure(s) since the last line)")) << minute->text;
}

TEST(LanBackend, KeepsOtherDevicesAnnouncementsInArrivalOrderAndDropsEverythingElse) {
  test_support::LogCapture logs;
  auto runtime = *DiscoveryRuntime::best_available(phone(), kPorts);
  core::ConnectionManager manager(phone());
  const auto port = lan(runtime).local_address()->port();
  LoopbackPeer peer;

  // Carries a request id and an address other than the sender's; neither may survive in what
  // collect returns.
  auto with_request_id = announcement_of(desk("desk-b"), "10.0.0.7");
  with_request_id.request_id = "r-1";
  peer.send(announcement_of(desk("desk-a"), std::nullopt), port);
  peer.send("not json", port);
  peer.send(std::string(R"({"requestId":null,"sentAtMs":1,"body":{"type":"heartbeat",)") +
                R"("session_id":"s","sequence":1}})",
            port);
  peer.send(announcement_of(phone(), "10.0.0.9"), port);  // our own
  peer.send(probe_envelope(phone(), kT), port);           // our own
  auto bad_utf8 = *Envelope::to_json(announcement_of(desk("desk-x", "Bad"), "10.0.0.8"));
  // Patched after serialising, three bytes for three. 0xC3 opens a two-byte sequence but 0x28
  // cannot continue it, and 0xFF never occurs in UTF-8, so the datagram is JSON in shape but not
  // valid text.
  bad_utf8.replace(bad_utf8.find("Bad"), 3, "\xC3\x28\xFF");
  peer.send(bad_utf8, port);
  // Sent last, so that it is heard only if the bad datagrams before it did not stop the reading.
  peer.send(with_request_id, port);

  auto& backend = lan(runtime);
  // Calls collect directly instead of running a pass, to see the envelopes themselves. One call
  // drains all seven datagrams and keeps two.
  const auto heard = backend.collect(phone(), kT);
  ASSERT_EQ(heard.size(), 2u);
  // The address is the sender's, here this host's loopback; another claim is reported once.
  EXPECT_EQ(heard[0], announcement_of(desk("desk-a"), "127.0.0.1"));
  EXPECT_EQ(heard[1], announcement_of(desk("desk-b"), "127.0.0.1"));
  EXPECT_FALSE(heard[1].request_id.has_value());
  EXPECT_EQ(logs.count_prefix(info, "discovery probe from"), 0u) << logs.dump();
  EXPECT_EQ(logs.count(warn, "discovery announcement of `Desk` from 127.0.0.1:" +
                                 std::to_string(peer.port()) +
                                 R"( claims address "10.0.0.7"; using the sender's)"),
            1u)
      << logs.dump();
  // Silence is the expected result, so the wait is short: a passing run sits through all of it.
  // Our own probe must not be answered.
  EXPECT_FALSE(peer.receive(200ms).has_value());
}

TEST(LanBackend, ForgedAddressesAreWarnedOnceASecondWithTheNameEscaped) {
  test_support::LogCapture logs;
  auto runtime = *DiscoveryRuntime::best_available(phone(), kPorts);
  const auto port = lan(runtime).local_address()->port();
  LoopbackPeer peer;
  // Five different ids from one socket make the same false claim, so the limit cannot be per
  // device.
  for (int i = 0; i < 5; ++i) {
    peer.send(
        announcement_of(desk("rogue-" + std::to_string(i), "Ev\x1b[2Jil\n[WARN] x"), "10.77.0.10"),
        port);
  }
  auto& backend = lan(runtime);
  const auto heard = backend.collect(phone(), kT);
  ASSERT_EQ(heard.size(), 5u);
  for (const auto& envelope : heard) {
    EXPECT_EQ(std::get<protocol::DiscoveryAnnouncement>(envelope.body).network.ipv4, "127.0.0.1");
  }
  const auto from = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(logs.count(warn, "discovery announcement of `Ev\\x1b[2Jil\\n[WARN] x` from " + from +
                                 R"( claims address "10.77.0.10"; using the sender's)"),
            1u)
      << logs.dump();
  // The first claim at kT opens the one-second window and is the only one written out. At kT + 10
  // the summary is therefore 1000 - 10 = 990 ms away.
  EXPECT_EQ(logs.count_prefix(warn, "discovery announcement of "), 1u);
  // The rest is summed up once the second is over, and the summary is what is next due.
  EXPECT_EQ(backend.next_due(phone(), kT + 10), 990u);
  (void)backend.collect(phone(), kT + 1000);
  // Five claims less the one already logged leaves four.
  EXPECT_EQ(logs.count(warn,
                       "4 more discovery announcement(s) claimed an address other than the "
                       "sender's in the last second"),
            1u)
      << logs.dump();
}

TEST(LanBackend, ADesktopIsNextDueWhenItsAnnouncementIs) {
  auto runtime = *DiscoveryRuntime::best_available(desk(), kPorts);
  auto& backend = lan(runtime);
  (void)backend.collect(desk(), kT);  // announces
  EXPECT_EQ(backend.next_due(desk(), kT), 2500u);
  EXPECT_EQ(backend.next_due(desk(), kT + 2000), 500u);
  // The announcement was due at kT + 2500, long past. The wait stops at 0 where an unsigned
  // difference would wrap to an endless sleep.
  EXPECT_EQ(backend.next_due(desk(), kT + 9000), 0u);  // overdue: at once
  EXPECT_GE(backend.wait_handle(), 0);
}

TEST(LanBackend, ProbesEvery1500MsOnceAScanStarted) {
  test_support::LogCapture logs;
  auto runtime = *DiscoveryRuntime::best_available(phone(), kPorts);
  auto& backend = lan(runtime);
  // Each probe goes to the limited broadcast, which cannot leave the loopback namespace: the
  // probes are the failures counted there (written once: the minute is not over).
  const auto probes = [&] {
    EXPECT_LE(logs.count_prefix(warn, "failed to send discovery datagram to "), 1u);
    return backend.send_failures().failures("255.255.255.255:38217");
  };
  (void)backend.collect(phone(), kT);
  EXPECT_FALSE(backend.next_probe_at().has_value());
  EXPECT_EQ(probes(), 0u);  // a phone neither probes before a scan nor announces
  EXPECT_EQ(backend.next_due(phone(), kT), std::nullopt);  // so nothing wakes it

  runtime.start_scan(phone(), kT);
  EXPECT_EQ(backend.next_probe_at(), kT + 1500);
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(backend.next_due(phone(), kT + 1000), 500u);
  (void)backend.collect(phone(), kT + 1499);
  EXPECT_EQ(probes(), 1u);
  (void)backend.collect(phone(), kT + 1600);
  EXPECT_EQ(backend.next_probe_at(), kT + 3100);
  EXPECT_EQ(probes(), 2u);

  backend.start_scan(phone(), UINT64_MAX - 10);
  EXPECT_EQ(backend.next_probe_at(), UINT64_MAX);
}

}  // namespace
}  // namespace voxt::discovery_runtime
