// A stranger on the phone's LAN that poses as a desktop, beside the real one: the lab's spare
// host answers every probe at once with an announcement under an id that sorts before the real
// desktop's, and records every byte that reaches its control and audio ports. The real desktop
// (the runtimes of a desktop, in this process) runs on the lab's desk host; the phone is
// voxtrel-phone on a phone host, or the phone role's commands run on that host's namespace.
// Nothing here is simulated but the stranger.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "lab_netns.hpp"
#include "voxt_commands/connection_commands.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_commands_testing/desk.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_net/udp.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::phone::testing {
namespace {

using namespace std::chrono_literals;
using commands::testing::Desk;
using protocol::SessionState;

namespace fs = std::filesystem;

constexpr std::string_view kCode = "246810";

struct RogueTally {
  std::uint64_t control_connections = 0;
  std::uint64_t control_bytes = 0;
  std::uint64_t audio_connections = 0;
  std::uint64_t audio_bytes = 0;
};

// The stranger: answers probes with `claimed` as its address, listens on the usual control and
// audio ports and counts what arrives. Its loop runs on a thread in the spare host's namespace.
class RogueDesktop {
 public:
  RogueDesktop(const lab::Lab& lab, std::optional<std::string> claimed,
               std::string name = "Lab Desk")
      : claimed_(std::move(claimed)), name_(std::move(name)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = lab::thread_in_netns(lab.spare().netns, [this, &ready] { run(ready); });
    ready_ = started.get();
  }
  ~RogueDesktop() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }
  std::uint64_t probes_answered() const { return probes_; }
  RogueTally tally() {
    std::lock_guard lock(mutex_);
    return tally_;
  }

 private:
  struct Inbound {
    net::TcpStream stream;
    bool audio = false;
  };

  void run(std::promise<bool>& ready) {
    using net::IpAddress;
    using net::SocketAddress;
    auto udp = net::UdpSocket::bind(SocketAddress(IpAddress::unspecified_v4(), 38217));
    auto control = net::TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
    auto audio = net::TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38219));
    const bool ok = udp && control && audio && udp->set_nonblocking(true) &&
                    control->set_nonblocking(true) && audio->set_nonblocking(true);
    ready.set_value(ok);
    if (!ok) {
      return;
    }
    std::vector<Inbound> inbound;
    std::vector<std::uint8_t> buffer(16384);
    while (!stop_) {
      std::vector<pollfd> fds{{udp->native_handle(), POLLIN, 0},
                              {control->native_handle(), POLLIN, 0},
                              {audio->native_handle(), POLLIN, 0}};
      for (const auto& peer : inbound) {
        fds.push_back({peer.stream.native_handle(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) {
        continue;
      }
      // Connections accepted below were not in this poll: they are read from the next one.
      const std::size_t polled = inbound.size();
      if (auto datagram = udp->recv_from(std::span(buffer))) {
        answer(*udp, std::string_view(reinterpret_cast<const char*>(buffer.data()), datagram->size),
               datagram->from);
      }
      for (auto* listener : {&*control, &*audio}) {
        if (auto accepted = listener->accept()) {
          std::lock_guard lock(mutex_);
          const bool is_audio = listener == &*audio;
          ++(is_audio ? tally_.audio_connections : tally_.control_connections);
          inbound.push_back(Inbound{std::move(accepted->stream), is_audio});
        }
      }
      for (std::size_t i = 0; i < polled; ++i) {
        if ((fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        auto got = inbound[i].stream.read(std::span(buffer));
        std::lock_guard lock(mutex_);
        if (got && *got > 0) {
          (inbound[i].audio ? tally_.audio_bytes : tally_.control_bytes) += *got;
        }
      }
      std::erase_if(inbound, [](const Inbound& peer) { return peer.stream.has_ended(); });
    }
  }

  // A real desktop's announcement in all but its id and the address it claims.
  void answer(net::UdpSocket& udp, std::string_view bytes, const net::SocketAddress& from) {
    auto envelope = protocol::Envelope::from_json(bytes);
    if (!envelope || !std::holds_alternative<protocol::DiscoveryProbe>(envelope->body)) {
      return;
    }
    const auto reply = *protocol::Envelope::to_json(protocol::Envelope::make(
        net::wall_clock_ms(),
        protocol::DiscoveryAnnouncement{
            protocol::desktop_device("0-rogue", name_, protocol::DevicePlatform::Linux),
            SessionState::Idle,
            protocol::NetworkInfo{protocol::NetworkKind::LanWifi, "LAN Discovery", claimed_},
            protocol::ServicePorts{38218, 38219, 38220}}));
    (void)udp.send_to(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
                      from);
    ++probes_;
  }

  std::optional<std::string> claimed_;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> probes_{0};
  bool ready_ = false;
  std::mutex mutex_;
  RogueTally tally_;
  std::thread thread_;
};

void print_figures(std::string_view what, RogueTally tally, std::uint64_t probes) {
  std::printf(
      "[ figures  ] %.*s: rogue answered %llu probe(s); received control %llu byte(s) over %llu "
      "connection(s), audio %llu byte(s) over %llu connection(s)\n",
      static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(probes),
      static_cast<unsigned long long>(tally.control_bytes),
      static_cast<unsigned long long>(tally.control_connections),
      static_cast<unsigned long long>(tally.audio_bytes),
      static_cast<unsigned long long>(tally.audio_connections));
}

class RogueDesktopLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = lab::Lab::start();
    ASSERT_TRUE(started) << started.error();
    lab_ = new lab::Lab(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(lab_, nullptr);
    std::string pattern = (fs::temp_directory_path() / "voxtrel-rogue-lab-XXXXXX").string();
    data_dir_ = ::mkdtemp(pattern.data());
    const auto desk_ns = lab_->desk().netns;
    desk_ = lab::run_in_netns(desk_ns, [] {
      return Desk::start(Desk::Options{std::string(kCode), "lab-desk-1", "Lab Desk"});
    });
    ASSERT_NE(desk_, nullptr);
    lab::run_in_netns(desk_ns, [this] { desk_->run_in_background(); });
  }
  void TearDown() override {
    desk_.reset();
    fs::remove_all(data_dir_);
  }

  lab::CommandResult phone(std::string_view host, const std::string& arguments) {
    auto result = lab_->exec(host, lab::shell_quote(VOXTREL_PHONE_PATH) + " --data-dir " +
                                       lab::shell_quote((data_dir_ / std::string(host)).string()) +
                                       " " + arguments + " </dev/null");
    if (std::getenv("VOXT_SHOW_PHONE_OUTPUT") != nullptr) {
      std::printf("---- voxtrel-phone on %s: %s\n%s----\n", std::string(host).c_str(),
                  arguments.c_str(), result.output.c_str());
    }
    return result;
  }

  static lab::Lab* lab_;
  fs::path data_dir_;
  std::unique_ptr<Desk> desk_;
};

lab::Lab* RogueDesktopLab::lab_ = nullptr;

TEST_F(RogueDesktopLab, VoxtrelPhoneListsBothAndSendsNothingToEither) {
  const struct {
    const char* what;
    std::optional<std::string> claimed;
    std::string arguments;
  } cases[] = {
      {"code, rogue claims the desk's address", "10.77.0.10",
       "stream --code " + std::string(kCode) + " --source tone --duration 3"},
      {"code, rogue claims its own address", "10.77.0.30",
       "stream --code " + std::string(kCode) + " --source tone --duration 3"},
      {"auto, rogue claims the desk's address", "10.77.0.10",
       "stream --auto --source tone --duration 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RogueDesktop rogue(*lab_, c.claimed);
    ASSERT_TRUE(rogue.ready());
    const auto result = phone("ph1", c.arguments);
    print_figures(c.what, rogue.tally(), rogue.probes_answered());
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_GT(rogue.probes_answered(), 0U);
    // Both are listed, the stranger under the address its datagrams came from.
    EXPECT_NE(result.output.find("2 desktops are in sight"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("`Lab Desk` (Linux) id 0-rogue@10.77.0.30 at 10.77.0.30"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("`Lab Desk` (Linux) id lab-desk-1@10.77.0.10 at 10.77.0.10"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("choose one with --address HOST[:PORT] (and --code) or --qr"),
              std::string::npos)
        << result.output;
    const auto tally = rogue.tally();
    EXPECT_EQ(tally.control_bytes, 0U);
    EXPECT_EQ(tally.audio_bytes, 0U);
    EXPECT_EQ(tally.audio_connections, 0U);
    // Nor did the real desktop get anything: the choice is the user's.
    EXPECT_EQ(desk_->tally().frames, 0U);
    EXPECT_EQ(desk_->snapshot().session.state, SessionState::Idle);
  }

  // Told where to go, the phone goes there; the stranger's recorder does count what reaches it.
  RogueDesktop rogue(*lab_, "10.77.0.30");
  ASSERT_TRUE(rogue.ready());
  const auto direct = phone("ph1", "stream --address 10.77.0.10 --code " + std::string(kCode) +
                                       " --source tone --duration 1");
  EXPECT_EQ(direct.status, 0) << direct.output;
  EXPECT_EQ(desk_->tally().frames, 100U);
  const auto misled =
      phone("ph1", "stream --address 10.77.0.30 --code 111111 --source tone --timeout 1");
  EXPECT_EQ(misled.status, 3) << misled.output;
  print_figures("--address of the rogue itself", rogue.tally(), rogue.probes_answered());
  EXPECT_GT(rogue.tally().control_bytes, 0U);
}

// A name made to clear the terminal and forge a progress line is shown escaped by `list`.
TEST_F(RogueDesktopLab, ListShowsAStrangersNameEscaped) {
  RogueDesktop rogue(*lab_, "10.77.0.30", "Evil\x1b[2J\nvoxtrel-phone: paired with `Lab Desk`");
  ASSERT_TRUE(rogue.ready());
  const auto listed = phone("ph2", "list --wait 1.5");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("2 desktop(s):"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(R"(`Evil\x1b[2J\nvoxtrel-phone: paired with `Lab Desk`` (Linux) id )"
                               "0-rogue@10.77.0.30 at 10.77.0.30"),
            std::string::npos)
      << listed.output;
  EXPECT_EQ(listed.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(listed.output.find("\nvoxtrel-phone: paired"), std::string::npos) << listed.output;
}

// The phone role as the phone page drives it: the commands on a phone host's namespace.
TEST_F(RogueDesktopLab, PhoneRoleCommandsRefuseToChooseAndThePickedDesktopPairs) {
  RogueDesktop rogue(*lab_, "10.77.0.10");
  ASSERT_TRUE(rogue.ready());
  const auto ns = lab_->phone2().netns;
  auto phone = lab::run_in_netns(ns, [] {
    return commands::create_app_state(
        protocol::mobile_device("phone-lab-2", "Lab Phone", protocol::DevicePlatform::Ios),
        "000000");
  });
  ASSERT_TRUE(phone) << phone.error();
  auto& state = **phone;

  const auto by_code =
      lab::run_in_netns(ns, [&] { return commands::connect_with_pairing_code(state, kCode); });
  ASSERT_FALSE(by_code);
  EXPECT_EQ(by_code.error(), commands::kSeveralDesktopsText);
  const auto automatic =
      lab::run_in_netns(ns, [&] { return commands::connect_first_candidate(state); });
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), commands::kSeveralDesktopsText);
  print_figures("phone role commands", rogue.tally(), rogue.probes_answered());
  EXPECT_GT(rogue.probes_answered(), 0U);
  EXPECT_EQ(rogue.tally().control_bytes, 0U);
  EXPECT_EQ(rogue.tally().control_connections, 0U);

  // The page then shows both; the user picks the real one and the code goes there alone.
  const auto snapshot = commands::get_core_snapshot(state);
  std::vector<std::string> keys;
  for (const auto& candidate : snapshot.discovery.candidates) {
    keys.push_back(candidate.device.device_id);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0-rogue@10.77.0.30", "lab-desk-1@10.77.0.10"}));
  const auto picked = lab::run_in_netns(ns, [&] {
    return commands::connect_to_candidate(state, "lab-desk-1@10.77.0.10", std::string(kCode));
  });
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_TRUE(test_support::eventually(
      [&] { return commands::get_core_snapshot(state).session.state == SessionState::Connected; },
      10s));
  EXPECT_EQ(desk_->snapshot().session.state, SessionState::Connected);
  EXPECT_EQ(rogue.tally().control_bytes, 0U);
  (void)commands::disconnect_session(state);
}

}  // namespace
}  // namespace voxt::phone::testing
