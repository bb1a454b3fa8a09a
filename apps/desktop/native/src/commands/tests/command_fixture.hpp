// Shared by the command tests: a phone-role application state, the real desktop of desk.hpp
// and a scripted desktop that speaks raw control lines.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxt_commands/app_state.hpp"
#include "voxt_commands/connection_commands.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/media_commands.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_commands_testing/desk.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::commands::testing {

using namespace std::chrono_literals;
using protocol::SessionState;
using test_support::eventually;
using test_support::LogCapture;

inline std::unique_ptr<AppState> make_phone() {
  auto state = create_app_state(
      protocol::mobile_device("phone-1", "Test Phone", protocol::DevicePlatform::Linux), "000000");
  EXPECT_TRUE(state) << state.error();
  return state ? std::move(*state) : nullptr;
}

// An announcement of a desktop as the phone's registry would store it after discovery.
inline std::string announce(AppState& phone, const std::string& device_id,
                            std::optional<std::string> ipv4, protocol::ServicePorts ports,
                            std::string name = "Test Desk",
                            std::optional<protocol::DeviceInfo> device = std::nullopt) {
  auto info = device.value_or(
      protocol::desktop_device(device_id, std::move(name), protocol::DevicePlatform::Linux));
  protocol::DiscoveryAnnouncement announcement{
      info, SessionState::Idle,
      protocol::NetworkInfo{protocol::NetworkKind::LanWifi, std::string("LAN Discovery"), ipv4},
      ports};
  auto manager = phone.connection.lock();
  auto event = manager->ingest_discovery_envelope_at(
      protocol::Envelope::make(net::wall_clock_ms(), announcement), net::wall_clock_ms());
  EXPECT_TRUE(event);
  return event ? event->key : std::string();
}

// A loopback listener whose accept queue (of one) is full: a new connection to it waits, its
// SYNs dropped, until make_room() accepts what is queued; the SYN sent a second later then
// gets through.
class FullListener {
 public:
  FullListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Connections queue until one is left waiting.
    while (fillers_ < 4) {
      auto filler = net::TcpStream::connect_timeout(this->address(), 300ms);
      if (!filler) {
        EXPECT_TRUE(filler.error().timed_out()) << filler.error().text();
        break;
      }
      queued_.push_back(std::move(*filler));
      ++fillers_;
    }
    EXPECT_GE(fillers_, 1U);
    EXPECT_LT(fillers_, 4U) << "the accept queue never filled";
  }

  std::uint16_t port() const { return port_; }
  net::SocketAddress address() const {
    return net::SocketAddress(net::IpAddress::loopback_v4(), port_);
  }

  void make_room() {
    for (std::size_t i = 0; i < fillers_; ++i) {
      EXPECT_TRUE(accept().has_value());
    }
    fillers_ = 0;
  }

  // The next connection in the queue, waiting up to 3 s for one.
  std::optional<net::TcpStream> accept() {
    pollfd entry{fd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 3000) != 1) {
      return std::nullopt;
    }
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return std::nullopt;
    }
    return net::TcpStream(net::Fd(fd));
  }

 private:
  net::Fd fd_;
  std::uint16_t port_ = 0;
  std::size_t fillers_ = 0;
  std::vector<net::TcpStream> queued_;  // the clients' ends of the queued connections
};

// A desktop that the test scripts line by line: it accepts one control connection and reads
// and writes envelopes.
class ScriptedDesktop {
 public:
  ScriptedDesktop()
      : listener_(*net::TcpListener::bind(net::SocketAddress(net::IpAddress::loopback_v4(), 0))) {}

  std::uint16_t port() const { return *listener_.port(); }

  bool accept() {
    if (!wait_readable(listener_.native_handle(), 2000)) {
      return false;
    }
    auto accepted = listener_.accept();
    if (!accepted) {
      return false;
    }
    stream_.emplace(std::move(accepted->stream));
    return true;
  }

  // The next envelope, or nothing when none arrived within the timeout or the line was bad.
  std::optional<protocol::Envelope> read(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
        const auto line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        auto envelope = protocol::Envelope::from_json(line);
        return envelope ? std::optional(*envelope) : std::nullopt;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(stream_->native_handle(), left.count())) {
        return std::nullopt;
      }
      char chunk[4096];
      auto got = stream_->read(std::span(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      if (!got || *got == 0) {
        return std::nullopt;
      }
      pending_.append(chunk, *got);
    }
  }

  void send(protocol::PeerMessage message) {
    auto text = *protocol::Envelope::to_json(
        protocol::Envelope::make(net::wall_clock_ms(), std::move(message)));
    ASSERT_TRUE(stream_->write_all(text + "\n"));
  }
  void close() { stream_.reset(); }

 private:
  static bool wait_readable(int fd, long timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout_ms)) == 1;
  }

  net::TcpListener listener_;
  std::optional<net::TcpStream> stream_;
  std::string pending_;
};

template <class Message>
const Message* body_as(const std::optional<protocol::Envelope>& envelope) {
  return envelope ? std::get_if<Message>(&envelope->body) : nullptr;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = make_phone();
    ASSERT_NE(phone_, nullptr);
  }

  void start_desk() {
    desk_ = Desk::start();
    ASSERT_NE(desk_, nullptr);
  }

  AppState& phone() { return *phone_; }
  core::CoreSnapshot phone_snapshot() { return get_core_snapshot(*phone_); }
  SessionState phone_state() { return phone_snapshot().session.state; }
  bool phone_has_peer() { return phone_->control.lock()->peer() != nullptr; }

  // Desk and phone take turns until the phone's session reaches `state`.
  bool settle(SessionState state, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return phone_state() == state; }, timeout,
                      [&] {
                        if (desk_) {
                          desk_->pump();
                        }
                        (void)poll_core_snapshot(*phone_);
                      });
  }

  // The real desk announced at `ip`, paired without a code.
  std::string pair_with_desk(std::string ip = "127.0.0.1") {
    if (!desk_) {
      start_desk();
    }
    const auto key =
        announce(*phone_, "desk-1", ip,
                 protocol::ServicePorts{desk_->control_port(), desk_->audio_port(), std::nullopt});
    auto connected = connect_to_candidate(*phone_, key, std::nullopt);
    EXPECT_TRUE(connected) << connected.error();
    EXPECT_TRUE(settle(SessionState::Connected));
    return key;
  }

  // A session with the scripted desktop: pairing request read, decision and state sent.
  void pair_with_script(ScriptedDesktop& script, std::uint16_t audio_port = 38219,
                        std::string session_id = "session-42") {
    const auto key = announce(*phone_, "script-1", "127.0.0.1",
                              protocol::ServicePorts{script.port(), audio_port, std::nullopt});
    ASSERT_TRUE(connect_to_candidate(*phone_, key, std::nullopt));
    ASSERT_TRUE(script.accept());
    ASSERT_NE(body_as<protocol::PairingRequest>(script.read()), nullptr);
    script.send(protocol::PairingDecision{true, session_id, std::nullopt});
    script.send(
        protocol::ConnectionStateChanged{session_id, SessionState::Connected, std::nullopt});
    ASSERT_TRUE(settle(SessionState::Connected));
  }

  std::unique_ptr<AppState> phone_;
  std::unique_ptr<Desk> desk_;
};

}  // namespace voxt::commands::testing
