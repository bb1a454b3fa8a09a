// A real desktop-side runtime talks over loopback with a real phone-side runtime, or with a
// raw TCP client where a test needs to send bytes no well-behaved phone would send.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "voxt_control/control_runtime.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::control {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionMethod;
using protocol::Envelope;
using protocol::SessionState;

// Passes get their time as an argument, and this is the default, so session ids can be predicted:
// pairing at this value yields session-1700000000000 and at kNow + 5 session-1700000000005. The
// tests that sleep past a pairing wait or a log window still pass this same value, so those limits
// run on real time and not on this argument.
constexpr std::uint64_t kNow = 1700000000000;

// The device kind decides the role: a manager built on a desktop device makes
// ControlRuntime::create open a listening port, while one built on a mobile device does not. The
// id desk-1 is used again where a phone claims the desktop's own id.
core::ConnectionManager desktop_manager() {
  return core::ConnectionManager(
      protocol::desktop_device("desk-1", "Desk", protocol::DevicePlatform::Linux));
}

protocol::DeviceInfo phone_device(std::string id = "phone-1") {
  return protocol::mobile_device(std::move(id), "Phone", protocol::DevicePlatform::Android);
}

// The line feed ends a message on the TCP stream, so tests that need an unfinished message cut it
// off again. The encoding result is dereferenced unchecked, so the message must be one that can be
// encoded.
std::string line_of(const protocol::PeerMessage& message, std::uint64_t now = kNow) {
  return *Envelope::to_json(Envelope::make(now, message)) + "\n";
}

// An absent code and a blank one are different inputs here: std::nullopt sends no code, while a
// string of spaces sends one that the desktop has to trim itself.
std::string pairing_line(ConnectionMethod method, std::optional<std::string> code,
                         protocol::DeviceInfo device = phone_device()) {
  return line_of(protocol::PairingRequest{method, std::move(device), std::move(code)});
}

// A phone that speaks raw bytes.
class RawClient {
 public:
  // The kernel completes a loopback connection from the listen backlog, so this returns before the
  // runtime has accepted anything. Acceptance happens in the next pass. The short read timeout
  // lets a test prove silence without hanging, at a cost of 300 ms for each such read.
  explicit RawClient(std::uint16_t port)
      : stream_(*net::TcpStream::connect(net::SocketAddress(net::IpAddress::loopback_v4(), port))) {
    (void)stream_.set_read_timeout(300ms);
    // Small writes must not wait for the previous segment's acknowledgement.
    (void)stream_.set_nodelay(true);
  }
  // A gtest ASSERT may stand only in a function returning void, and on failure it leaves just this
  // function. The calling test then carries on with the failure recorded.
  void send(const std::string& bytes) { ASSERT_TRUE(stream_.write_all(bytes)); }
  // Closes one direction only: the desktop sees the end of the stream behind the last bytes sent,
  // while this side can still read replies.
  void close_write() { (void)stream_.shutdown(net::Shutdown::Write); }
  // One line without its line feed; empty when nothing came within the read timeout, and
  // "<eof>" when the desktop closed the connection.
  std::string read_line() {
    // Buffered bytes are searched before the socket is read. When two replies arrive in one read,
    // the first call returns the first line and the second call finds the other in pending_
    // without waiting.
    for (;;) {
      if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
        auto line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return line;
      }
      char chunk[4096];
      auto got = stream_.read(std::span(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      // Any read error ends up here, not just the timeout, and an empty line from the desktop
      // would look the same. Tests therefore use an empty result to mean that no reply came and
      // the end of the stream was not seen.
      if (!got) {
        return "";
      }
      // A read of zero bytes is the end of the stream. Complete lines received earlier have been
      // handed out by then, so a reply sent just before the close is read first and the marker
      // comes on the next call.
      if (*got == 0) {
        return "<eof>";
      }
      pending_.append(chunk, *got);
    }
  }

 private:
  net::TcpStream stream_;
  std::string pending_;
};

// No service loop runs here: the runtime accepts, reads and replies only while a test calls sync,
// so each pass is a visible step. The manager holds the session and the runtime the connection.
// Tests check both, since one can end without the other.
class DesktopControl : public testing::Test {
 protected:
  void start(std::optional<std::string> code) {
    // The test keeps its own handle on media_peer_ after passing it on, which is how it sees the
    // address the runtime admits for media and when that is taken back. A failed create is not
    // caught here, because the result is dereferenced directly.
    runtime_.emplace(*ControlRuntime::create(manager_, std::move(code), media_peer_));
    ASSERT_TRUE(runtime_->bound_port().has_value());
  }
  void SetUp() override { start("123456"); }

  // Gives the kernel a moment to move the bytes, then runs one pass.
  std::expected<net::NextDue, std::string> pass(std::uint64_t now = kNow) {
    std::this_thread::sleep_for(20ms);
    return runtime_->sync(manager_, now);
  }
  // Passes until one does not ask to come back at once: what a service loop does while the
  // peer's bytes exceed one pass's budget.
  std::expected<net::NextDue, std::string> drained_pass(std::uint64_t now = kNow) {
    // Only the first pass sleeps, because the bytes should have arrived by the repeats. The loop
    // stops on an error or on a due time other than zero, and after ten repeats even if the
    // runtime keeps asking, so a runtime that never settles cannot hang the test.
    auto result = pass(now);
    for (int again = 0; again < 10 && result && *result == net::NextDue(0); ++again) {
      result = runtime_->sync(manager_, now);
    }
    return result;
  }
  RawClient connect() { return RawClient(*runtime_->bound_port()); }

  // Pairs a raw client and consumes the two replies.
  RawClient paired() {
    // AutoDiscovery pairs without a code, so this works whatever code the desktop holds. Reading
    // both replies, the decision and the state change, leaves the stream empty, so whatever a test
    // reads next was caused by its own message. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    auto client = connect();
    client.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt));
    EXPECT_TRUE(pass());
    EXPECT_FALSE(client.read_line().empty());
    EXPECT_FALSE(client.read_line().empty());
    EXPECT_EQ(manager_.state(), SessionState::Connected);
    return client;
  }

  // Members are destroyed in reverse order, so with runtime_ declared last it goes before the
  // manager and the media address it was created with.
  core::ConnectionManager manager_ = desktop_manager();
  net::SharedMediaPeerAddress media_peer_ = net::make_media_peer_address();
  std::optional<ControlRuntime> runtime_;
};

// Comparing whole strings pins what a decoded comparison would let pass: the key order, the
// explicit nulls for absent fields, and the order of the two replies, with the decision before the
// state change.
TEST_F(DesktopControl, PairingRepliesByteForByte) {
  auto client = connect();
  client.send(pairing_line(ConnectionMethod::PairingCode, "123456"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(client.read_line(),
            R"({"requestId":null,"sentAtMs":1700000000000,"body":{"type":"pairing_decision",)"
            R"("accepted":true,"session_id":"session-1700000000000","error":null}})");
  EXPECT_EQ(client.read_line(),
            R"({"requestId":null,"sentAtMs":1700000000000,"body":{"type":)"
            R"("connection_state_changed","session_id":"session-1700000000000","state":)"
            R"("connected","detail":null}})");
  EXPECT_EQ(manager_.session().session_id, "session-1700000000000");
  EXPECT_EQ(manager_.session().selected_device_id, "phone-1@127.0.0.1");
  // Pairing over TCP also admits the phone's address for media. Later tests expect this value to
  // be empty again once the connection has gone.
  EXPECT_EQ(media_peer_->get(), net::IpAddress::loopback_v4());
}

struct CodeCase {
  const char* name;
  // With std::nullopt the desktop runs without a code, which is a different rule from having one
  // that the phone got wrong.
  std::optional<std::string> expected;  // the desktop's code
  ConnectionMethod method;
  std::optional<std::string> offered;
  bool accepted;
};

class PairingCodes : public DesktopControl, public testing::WithParamInterface<CodeCase> {
 protected:
  // Replaces the base SetUp instead of adding to it, so a single runtime is started, with the
  // row's code in place of the fixed one.
  void SetUp() override { start(GetParam().expected); }
};

TEST_P(PairingCodes, DecideAsTheMethodRequires) {
  auto client = connect();
  client.send(pairing_line(GetParam().method, GetParam().offered));
  ASSERT_TRUE(pass());
  const auto decision = Envelope::from_json(client.read_line());
  ASSERT_TRUE(decision);
  // std::get throws if the reply is some other message, which gtest reports as a failure of the
  // row.
  const auto& body = std::get<protocol::PairingDecision>(decision->body);
  EXPECT_EQ(body.accepted, GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ(manager_.state(), SessionState::Connected);
  } else {
    EXPECT_EQ(body.error->code, protocol::ErrorCode::InvalidPairingCode);
    EXPECT_EQ(body.error->message, "The pairing code is invalid or expired.");
    // The decision was read above and the end follows it, so a refused phone learns the reason
    // before its connection closes. The desktop goes back to Idle and the slot is free, since no
    // session had begun.
    EXPECT_EQ(client.read_line(), "<eof>");
    EXPECT_EQ(runtime_->peer(), nullptr);
    EXPECT_EQ(manager_.state(), SessionState::Idle);
  }
}

// With a code set, PairingCode compares after trimming, so "  123456 " matches 123456, while three
// spaces trim to nothing and count as missing. Without a code on the desktop, an absent or blank
// offer is accepted but a real one such as 123456 is refused. AutoDiscovery, QrCode and Reconnect
// are decided without looking at the code, even when a wrong one is sent.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingCodes,
    testing::Values(
        CodeCase{"CodeRight", "123456", ConnectionMethod::PairingCode, "123456", true},
        CodeCase{"CodeWithSpaces", "123456", ConnectionMethod::PairingCode, "  123456 ", true},
        CodeCase{"CodeWrong", "123456", ConnectionMethod::PairingCode, "654321", false},
        CodeCase{"CodeMissing", "123456", ConnectionMethod::PairingCode, std::nullopt, false},
        CodeCase{"CodeBlank", "123456", ConnectionMethod::PairingCode, "   ", false},
        CodeCase{"HostWithoutCodeNoneOffered", std::nullopt, ConnectionMethod::PairingCode,
                 std::nullopt, true},
        CodeCase{"HostWithoutCodeBlankOffered", std::nullopt, ConnectionMethod::PairingCode, " ",
                 true},
        CodeCase{"HostWithoutCodeCodeOffered", std::nullopt, ConnectionMethod::PairingCode,
                 "123456", false},
        CodeCase{"AutoDiscoveryIgnoresCode", "123456", ConnectionMethod::AutoDiscovery, "000000",
                 true},
        CodeCase{"QrIgnoresCode", "123456", ConnectionMethod::QrCode, std::nullopt, true},
        CodeCase{"ReconnectIgnoresCode", "123456", ConnectionMethod::Reconnect, "x", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DesktopControl, RequesterWithoutTheMethodsCapabilityFailsThePassWithoutReply) {
  auto device = phone_device();
  // The device lists one capability and then asks for a method that needs another, so the request
  // contradicts the device's own description.
  device.capabilities = {protocol::DeviceCapability::AutoDiscovery};
  auto client = connect();
  client.send(pairing_line(ConnectionMethod::QrCode, std::nullopt, device));
  const auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "candidate `phone-1@127.0.0.1` does not support method `QrCode`");
  EXPECT_EQ(client.read_line(), "");  // no reply, connection still open
  EXPECT_NE(runtime_->peer(), nullptr);
  // The requester was registered as a candidate before its method was checked, and the failure
  // does not undo that. The pass reports the error, yet both the candidate and the open connection
  // remain.
  EXPECT_TRUE(manager_.candidate("phone-1@127.0.0.1").has_value());
}

TEST_F(DesktopControl, RequesterClaimingOurIdIsRefused) {
  auto client = connect();
  // This is the id given to the desktop in desktop_manager. The manager refuses it as a remote
  // candidate, so the request ends as an error of the pass, with no decision sent to the phone.
  client.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt, phone_device("desk-1")));
  const auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "local device cannot announce itself as a remote candidate");
  EXPECT_EQ(client.read_line(), "");
  EXPECT_EQ(manager_.state(), SessionState::Idle);
}

TEST_F(DesktopControl, SecondPairingRequestOnAPairedConnectionIsBusy) {
  auto client = paired();
  client.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt));
  // The later time would show up as session-1700000000005 if the repeated request had opened a new
  // session. The id checked below still ends in zeros, so the first session was left alone.
  ASSERT_TRUE(pass(kNow + 5));
  const auto decision = Envelope::from_json(client.read_line());
  ASSERT_TRUE(decision);
  const auto& body = std::get<protocol::PairingDecision>(decision->body);
  EXPECT_FALSE(body.accepted);
  EXPECT_EQ(body.error->code, protocol::ErrorCode::DeviceBusy);
  EXPECT_EQ(body.error->message, "Desktop already has an active session.");
  EXPECT_EQ(client.read_line(), "<eof>");
  // The refusal closes the connection and withdraws the media address but does not end the
  // session, so the manager still reports Connected without a peer. The pass counts as a success,
  // unlike one that finds the peer gone.
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  EXPECT_EQ(manager_.session().session_id, "session-1700000000000");
  EXPECT_FALSE(media_peer_->get().has_value());  // the peer went, so did its media rights
}

TEST_F(DesktopControl, SecondPeerIsTurnedAwayAndTheFirstKept) {
  auto first = paired();
  auto second = connect();
  ASSERT_TRUE(pass());
  // An extra TCP connection is closed without any line being sent, so the phone sees the end and
  // no decision. The mute that follows proves that the first connection is still being read.
  EXPECT_EQ(second.read_line(), "<eof>");
  first.send(line_of(protocol::MuteChanged{"session-1700000000000", true}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Muted);
}

// A phone's address sweep knocks on the port and leaves; its pairing connection can arrive
// before the desktop has read the knock's end. A knock still there keeps the slot.
TEST_F(DesktopControl, AKnockThatHasLeftMakesRoomForTheNextConnection) {
  {
    // The first pass admits this connection to the slot, and leaving the block closes it. The
    // runtime has not read that end yet when the next connection arrives, so a single pass has to
    // notice that the holder has left before it decides about the newcomer.
    auto knock = connect();
    ASSERT_TRUE(pass());
    ASSERT_NE(runtime_->peer(), nullptr);
  }
  auto phone = connect();
  phone.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt));
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  EXPECT_FALSE(phone.read_line().empty());

  // The slot is now held by a paired phone that is still connected, so the check that made room
  // above must not make room here.
  auto late = connect();
  ASSERT_TRUE(pass());
  EXPECT_EQ(late.read_line(), "<eof>");
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

TEST_F(DesktopControl, AnUnpairedConnectionStillThereKeepsTheSlot) {
  auto squatter = connect();
  ASSERT_TRUE(pass());
  auto second = connect();
  ASSERT_TRUE(pass());
  EXPECT_EQ(second.read_line(), "<eof>");
  // The newcomer was turned away although the holder had sent nothing yet. The holder can still
  // pair afterwards, which shows that the slot belongs to whoever was admitted first and is still
  // connected.
  squatter.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt));
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

TEST_F(DesktopControl, RefusalsAreLoggedOnceASecondWithACountOfTheRest) {
  test_support::LogCapture logs;
  auto phone = paired();
  // Keeping the clients in a vector holds their sockets open until each has read its end, so every
  // refusal is the desktop's doing and not a client that left.
  std::vector<RawClient> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(connect());
  }
  ASSERT_TRUE(pass());
  for (auto& other : others) {
    EXPECT_EQ(other.read_line(), "<eof>");
  }
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, "rejecting additional control peer from "), 1u)
      << logs.dump();
  // The summary is written by a later pass once the second is over, not by a timer, so the test
  // has to wait and then run one. Five refusals give one full line and a count of the other four.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(pass());
  EXPECT_EQ(
      logs.count(spdlog::level::warn, "rejected 4 more control connection(s) in the last second"),
      1u)
      << logs.dump();
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

// A lost peer gives the user one fixed message and puts the technical cause in the detail, which
// is also the text the failed pass returns. The two ASSERT lines of thinking apply here as in
// send: a failure leaves only this helper.
void expect_peer_lost(const core::ConnectionManager& manager, const std::string& detail) {
  EXPECT_EQ(manager.state(), SessionState::Error);
  ASSERT_TRUE(manager.session().last_error.has_value());
  const auto& error = *manager.session().last_error;
  EXPECT_EQ(error.code, protocol::ErrorCode::NetworkUnavailable);
  EXPECT_EQ(error.message, "与对端的控制连接已断开，请重新连接。");
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error.detail, detail);
}

TEST_F(DesktopControl, APhoneGoneWithoutDisconnectEndsTheSessionAndTheNextOnePairs) {
  { auto client = paired(); }
  // The client was destroyed without sending a disconnect, and the runtime learns of it only now,
  // on reading the end of the stream. This pass fails and also clears the connection and the media
  // address, so the next phone needs no restart.
  const auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "peer connection closed");
  expect_peer_lost(manager_, "peer connection closed");
  EXPECT_FALSE(media_peer_->get().has_value());
  auto next = connect();
  next.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt, phone_device("phone-2")));
  ASSERT_TRUE(pass(kNow + 5));
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  // The number comes from the time of the second pairing pass, kNow + 5, which proves a new
  // session and not a revival of the lost one.
  EXPECT_EQ(manager_.session().session_id, "session-1700000000005");
  EXPECT_EQ(media_peer_->get(), net::IpAddress::loopback_v4());
}

TEST_F(DesktopControl, AConnectionThatNeverPairsLosesTheSlot) {
  // Shortens the wait so the test need not last as long as the default. The 200 ms sleeps below
  // exceed it, and the warning prints it in seconds, 150 ms as 0.15 s.
  runtime_->set_pairing_wait_ms(150);
  test_support::LogCapture logs;
  auto squatter = connect();
  ASSERT_TRUE(pass());
  EXPECT_NE(runtime_->peer(), nullptr);
  std::this_thread::sleep_for(200ms);
  // The pass that drops the silent connection succeeds: nothing was paired, so there is no session
  // to fail.
  ASSERT_TRUE(pass());
  EXPECT_EQ(runtime_->peer(), nullptr);
  EXPECT_EQ(squatter.read_line(), "<eof>");
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, "closing control peer 127.0.0.1:"), 1u)
      << logs.dump();
  EXPECT_TRUE(logs.contains(": no pairing request within 0.15 s")) << logs.dump();
  // A phone that pairs in time keeps its connection past the wait.
  auto phone = paired();
  // Sleeps past the same wait again, now with a paired phone. If the limit were still applied
  // after pairing, this pass would close the connection.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(pass());
  EXPECT_NE(runtime_->peer(), nullptr);
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

TEST_F(DesktopControl, TwoEnvelopesInOneReadSecondCompletedLater) {
  auto client = paired();
  const auto mute = line_of(protocol::MuteChanged{"session-1700000000000", true});
  auto unmute = line_of(protocol::MuteChanged{"session-1700000000000", false});
  // Without its line feed the second message is complete JSON but not yet a complete line. The
  // first pass must apply the mute alone and keep the rest until the single byte sent below
  // finishes it, which turns Muted back into Connected.
  unmute.pop_back();
  client.send(mute + unmute);
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Muted);
  client.send("\n");
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

TEST_F(DesktopControl, CarriageReturnsBlankAndUndecodableLinesAreHarmless) {
  auto client = paired();
  auto mute = line_of(protocol::MuteChanged{"session-1700000000000", true});
  // Inserts the carriage return just in front of the final line feed, so the line ends as a sender
  // using both characters would end it.
  mute.insert(mute.size() - 1, "\r");
  // The mute comes last on purpose: the state becomes Muted only if the blank lines and the broken
  // one were passed over and reading went on behind them.
  client.send("   \r\n\n{not json}\n" + mute);
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Muted);
  EXPECT_NE(runtime_->peer(), nullptr);
}

// A valid envelope padded with spaces to the given length (line feed not counted).
std::string padded_heartbeat(std::size_t length) {
  auto line = line_of(protocol::Heartbeat{"session-1700000000000", 1});
  line.pop_back();
  // JSON allows trailing spaces, so the line stays decodable at any length. The length must not be
  // smaller than the envelope itself, because the unsigned subtraction would wrap round to a huge
  // count.
  line.append(length - line.size(), ' ');
  return line + "\n";
}

TEST_F(DesktopControl, LineOfExactlyTheLimitIsDecodedOneByteMoreFails) {
  auto client = paired();
  // The limit leaves out the line feed: here 65536 bytes of text are followed by one more for the
  // end, and that is accepted. The second line has 65537 bytes of text and ends both the
  // connection and the session.
  client.send(padded_heartbeat(kMaxLineBytes));
  ASSERT_TRUE(drained_pass());
  ASSERT_NE(runtime_->peer(), nullptr);

  client.send(padded_heartbeat(kMaxLineBytes + 1));
  const auto result = drained_pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "control message exceeded 65536 bytes");
  EXPECT_EQ(runtime_->peer(), nullptr);
  EXPECT_FALSE(media_peer_->get().has_value());
  expect_peer_lost(manager_, "control message exceeded 65536 bytes");
}

TEST_F(DesktopControl, LongRunWithoutLineFeedFailsTheConnection) {
  auto client = paired();
  // There is no line end to wait for, so the length has to be checked while the line is still
  // incomplete. Otherwise the buffer would grow for as long as the sender went on.
  client.send(std::string(70000, 'x'));
  const auto result = drained_pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "control message exceeded 65536 bytes");
  EXPECT_EQ(client.read_line(), "<eof>");
}

TEST_F(DesktopControl, LinesThatArriveWithTheEndOfStreamAreHandledFirst) {
  {
    // A mute and then the close: the mute counts, and the lost peer still ends the session.
    auto client = paired();
    client.send(line_of(protocol::MuteChanged{"session-1700000000000", true}));
    client.close_write();
    // One pass meets both the mute and the end of the stream. The result is still an error,
    // because a mute does not announce a departure, whereas the disconnect in the next block does.
    const auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "peer connection closed");
    EXPECT_FALSE(manager_.session().muted);  // the error clears it, but the line was applied
    expect_peer_lost(manager_, "peer connection closed");
  }
  {
    // A disconnect written just before closing is an orderly end.
    auto client = connect();
    client.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt));
    // Pairing from the Error state left by the first block works without a reset. The time kNow +
    // 1 sets the session id, so the disconnect below has to name session-1700000000001 to be
    // accepted.
    ASSERT_TRUE(pass(kNow + 1));
    client.send(line_of(protocol::Disconnect{"session-1700000000001", "user"}));
    client.close_write();
    ASSERT_TRUE(pass());
    EXPECT_EQ(manager_.state(), SessionState::Disconnected);
    EXPECT_EQ(runtime_->peer(), nullptr);
    EXPECT_FALSE(media_peer_->get().has_value());
  }
}

TEST_F(DesktopControl, MuteForAnotherSessionFailsThePassAndKeepsThePeer) {
  auto client = paired();
  // A failed pass does not by itself mean a lost peer. A message for another session is reported
  // through the result, but the connection and the session stay, so a caller has to look at peer()
  // or the manager to tell the two apart.
  client.send(line_of(protocol::MuteChanged{"session-1", true}));
  const auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "message belongs to session `session-1`, expected `session-1700000000000`");
  EXPECT_NE(runtime_->peer(), nullptr);
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

TEST_F(DesktopControl, HeartbeatErrorAndStreamMessagesChangeNothing) {
  auto client = paired();
  // The snapshot is taken after pairing and compared as a whole, so a change to any part that
  // takes part in the comparison would show, not just one to the state.
  const auto before = manager_.snapshot();
  client.send(line_of(protocol::Heartbeat{"session-1700000000000", 9}) +
              line_of(protocol::ErrorMessage{
                  std::nullopt, {protocol::ErrorCode::Internal, "boom", false, std::nullopt}}) +
              line_of(protocol::AudioStreamStart{"session-1700000000000",
                                                 {protocol::AudioCodec::Pcm16le, 48000, 1, 480}}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.snapshot(), before);
  // The empty read waits out the timeout, which shows that none of the three messages is answered,
  // the heartbeat included.
  EXPECT_EQ(client.read_line(), "");
  EXPECT_NE(runtime_->peer(), nullptr);
}

TEST_F(DesktopControl, DisconnectClosesThePeerAndRevokesMedia) {
  auto client = paired();
  client.send(line_of(protocol::Disconnect{"session-1700000000000", "user"}));
  ASSERT_TRUE(pass());
  // The state is Disconnected and not Error, and the pass succeeds: a phone that says goodbye ends
  // the session in order. A phone that just vanishes gives Error.
  EXPECT_EQ(manager_.state(), SessionState::Disconnected);
  EXPECT_EQ(runtime_->peer(), nullptr);
  EXPECT_FALSE(media_peer_->get().has_value());
  EXPECT_EQ(client.read_line(), "<eof>");
  // A new phone may pair again.
  auto again = connect();
  again.send(pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt));
  ASSERT_TRUE(pass(kNow + 1000));
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  EXPECT_EQ(manager_.session().session_id, "session-1700000001000");
}

// Before pairing, an accepted connection is heard once: its first non-blank line must be a
// pairing request. Anything else closes it with one warning, and no session fails, since none
// exists yet.
struct StrangerCase {
  const char* name;
  std::string bytes;
  const char* reason;  // the end of the warning; empty when the connection pairs
};

// The inherited SetUp starts the desktop with a code, but the pairing requests in the rows use
// AutoDiscovery, so no row depends on it.
class StrangerLines : public DesktopControl, public testing::WithParamInterface<StrangerCase> {};

TEST_P(StrangerLines, OnlyAPairingRequestOpensAConnection) {
  test_support::LogCapture logs;
  auto client = connect();
  client.send(GetParam().bytes);
  // Two rows send more than a full line's limit, which may take more than one pass to read.
  const auto result = drained_pass();
  ASSERT_TRUE(result) << result.error();  // a stranger closed is no failure of the pass
  const std::string reason = GetParam().reason;
  if (reason.empty()) {
    EXPECT_EQ(manager_.state(), SessionState::Connected);
    EXPECT_NE(runtime_->peer(), nullptr);
    return;
  }
  EXPECT_EQ(runtime_->peer(), nullptr);
  EXPECT_EQ(client.read_line(), "<eof>");
  EXPECT_EQ(manager_.state(), SessionState::Idle);
  EXPECT_FALSE(manager_.session().last_error.has_value());
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, "closing control peer 127.0.0.1:"), 1u)
      << logs.dump();
  EXPECT_TRUE(logs.contains(reason)) << logs.dump();
  // An empty prefix matches every warning, so this rules out further warnings of any other kind,
  // for instance one for each broken line in the Garbage row.
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, ""), 1u) << logs.dump();
}

// Two rows put a valid pairing request behind a bad line, and it must not rescue the connection:
// the first line that is not blank decides. LongLineBeforeAPairingRequest consists of spaces only,
// yet it is closed for its length, so blank lines do not escape the limit. EndlessFirstLine has no
// line feed at all. In the last row, a space with a carriage return, an empty line and a tab are
// skipped before the request pairs.
INSTANTIATE_TEST_SUITE_P(
    Table, StrangerLines,
    testing::Values(
        StrangerCase{"Garbage", "x\nx\nx\n", ": undecodable line before pairing: "},
        StrangerCase{"HeartbeatFirst", line_of(protocol::Heartbeat{"session-1", 1}),
                     ": heartbeat before pairing; the first line must be a pairing request"},
        StrangerCase{"DisconnectFirst", line_of(protocol::Disconnect{"session-1", "user"}),
                     ": disconnect before pairing; the first line must be a pairing request"},
        StrangerCase{"GarbageBeforeAPairingRequest",
                     "x\n" + pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt),
                     ": undecodable line before pairing: "},
        StrangerCase{"LongLineBeforeAPairingRequest",
                     std::string(kMaxLineBytes + 1, ' ') + "\n" +
                         pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt),
                     ": control message exceeded 65536 bytes"},
        StrangerCase{"EndlessFirstLine", std::string(kMaxLineBytes + 100, 'x'),
                     ": control message exceeded 65536 bytes"},
        StrangerCase{"BlankLinesThenAPairingRequest",
                     " \r\n\n\t\n" + pairing_line(ConnectionMethod::AutoDiscovery, std::nullopt),
                     ""}),
    [](const auto& row) { return std::string(row.param.name); });

// A host that reconnects after every close writes a line a second, not one per connection.
TEST_F(DesktopControl, StrangersReconnectingAreLoggedOnceASecondWithACount) {
  test_support::LogCapture logs;
  constexpr std::size_t kStrangers = 20;
  for (std::size_t i = 0; i < kStrangers; ++i) {
    auto stranger = connect();
    stranger.send("x\n");
    ASSERT_TRUE(pass());
    // One pass admits the stranger, reads its bad line and closes it, so the slot is free before
    // the next one connects. If a stranger lingered, the following one would be refused instead,
    // and the counts below would not add up.
    ASSERT_EQ(runtime_->peer(), nullptr);
  }
  // Lets the second run out so that the next pass writes the counts still being held back.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(pass());
  // Each kind's full lines and the counts of its summaries add up to every connection, with a
  // full line at most once a second (the loop above takes well under two).
  const auto tally = [&](std::string_view full, const std::regex& summary) {
    std::size_t lines = 0;
    std::size_t counted = 0;
    for (const auto& line : logs.lines()) {
      std::smatch match;
      if (line.text.starts_with(full)) {
        ++lines;
        // A full line stands for one connection and a summary for the number it names. If all
        // twenty fall within one second, that is one full line and a summary of 19. If the loop
        // crosses into a second one, there may be two full lines whose summaries add up to 18.
        // That makes at most four lines of each kind.
        ++counted;
      } else if (std::regex_match(line.text, match, summary)) {
        ++lines;
        counted += std::stoul(match[1]);
      }
    }
    EXPECT_EQ(counted, kStrangers) << logs.dump();
    EXPECT_LE(lines, 4u) << logs.dump();
  };
  tally("control runtime accepted peer from ",
        std::regex(R"(accepted (\d+) more control connection\(s\) in the last second)"));
  tally("closing control peer ",
        std::regex(R"(closed (\d+) more unpaired control connection\(s\) in the last second)"));
  // Two kinds with at most four lines each. Counting all captured lines also catches a different
  // message written once for each connection.
  EXPECT_LE(logs.lines().size(), 8u) << logs.dump();
  EXPECT_EQ(manager_.state(), SessionState::Idle);
  // The port still serves a phone.
  auto phone = paired();
}

TEST_F(DesktopControl, AKnockThatLeavesIsNoFailure) {
  test_support::LogCapture logs;
  { auto knock = connect(); }
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());  // the first pass may have admitted it before its end arrived
  EXPECT_EQ(runtime_->peer(), nullptr);
  // Someone who connects and leaves without a word is logged, but not as a warning, in contrast to
  // a stranger who sends something wrong.
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, ""), 0u) << logs.dump();
  EXPECT_TRUE(logs.contains(": left without pairing")) << logs.dump();
  EXPECT_EQ(manager_.state(), SessionState::Idle);
}

// A pass reads at most kMaxReadPerPass bytes and asks to run again at once while more may wait:
// a fast sender cannot hold the loop (and the locks) in one pass.
TEST_F(DesktopControl, APassReadsAtMostItsBudgetAndComesBackForTheRest) {
  // Pairing comes first because the blank lines have to reach a connection that will act on the
  // mute at the end.
  auto client = paired();
  // Blank lines the framer skips, then a mute that shows when everything was read.
  constexpr std::size_t kFiller = 3 * kMaxReadPerPass + 1000;
  // A thousand bytes to a line keeps the filler far below the line limit, so it is the amount read
  // that is tested and not the length of a line.
  const std::string filler = std::string(999, ' ') + "\n";
  std::string bytes;
  while (bytes.size() < kFiller) {
    bytes += filler;
  }
  bytes += line_of(protocol::MuteChanged{"session-1700000000000", true});
  // Sending needs its own thread: the socket buffers may not hold all the bytes, and the write
  // would then block until the runtime reads, which happens on this thread.
  std::thread sender([&client, &bytes] { client.send(bytes); });
  std::vector<net::NextDue> dues;
  // The mute is the last line sent, so Muted means that everything before it has been read. The
  // cap of 50 passes ends the loop if it never arrives.
  while (manager_.state() != SessionState::Muted && dues.size() < 50) {
    auto due = pass();
    ASSERT_TRUE(due) << due.error();
    dues.push_back(*due);
  }
  // The thread uses client and bytes by reference, so it has to finish before they go out of
  // scope.
  sender.join();
  ASSERT_EQ(manager_.state(), SessionState::Muted);
  // Each full pass but the last asked to come back at once.
  const std::size_t minimum_passes = bytes.size() / kMaxReadPerPass + 1;
  // The data fills at least three budgets with some left over, so the division gives three or more
  // and the minimum is at least four passes. It is a lower bound, because a pass that overtakes
  // the sender reads less than its budget.
  ASSERT_GE(dues.size(), minimum_passes);
  std::size_t at_once = 0;
  for (const auto& due : dues) {
    at_once += due == net::NextDue(0) ? 1 : 0;
  }
  EXPECT_GE(at_once, minimum_passes - 1);
  // After the last byte nothing waits any more. If the runtime still asked to return at once, the
  // service loop would spin without work.
  EXPECT_NE(dues.back(), net::NextDue(0));
  EXPECT_NE(runtime_->peer(), nullptr);
}

// After pairing, undecodable lines are tolerated (and logged once a second with a count) up to
// kMaxUndecodableLinesPerSecond within a second; one more ends the connection and the session.
struct Burst {
  // Real time to wait before the burst is sent. Zero puts it in the same second as the one before.
  std::chrono::milliseconds pause_before;
  int lines;
};

struct UndecodableCase {
  const char* name;
  std::vector<Burst> bursts;  // each sent and read by one pass
  bool closed;
};

class UndecodableAfterPairing : public DesktopControl,
                                public testing::WithParamInterface<UndecodableCase> {};

TEST_P(UndecodableAfterPairing, TooManyInASecondEndTheConnection) {
  auto client = paired();
  // Capture begins after pairing, so the lines counted below come from the garbage and what
  // follows it.
  test_support::LogCapture logs;
  std::expected<net::NextDue, std::string> result;
  int total = 0;
  for (const auto& burst : GetParam().bursts) {
    std::this_thread::sleep_for(burst.pause_before);
    std::string garbage;
    for (int line = 0; line < burst.lines; ++line) {
      garbage += "{not json " + std::to_string(line) + "}\n";
    }
    total += burst.lines;
    client.send(garbage);
    // Each burst overwrites the result, so only the last one is judged. A row must therefore be
    // built so that its last burst is the one that goes over the limit.
    result = pass();
  }
  if (GetParam().closed) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "more than 16 undecodable control lines within a second");
    EXPECT_EQ(runtime_->peer(), nullptr);
    EXPECT_EQ(client.read_line(), "<eof>");
    expect_peer_lost(manager_, "more than 16 undecodable control lines within a second");
    return;
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(runtime_->peer(), nullptr);
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  // The lines held back in the last second are reported by the first pass after it, so without
  // this wait they would be missing from the sum.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(pass());
  // One full line per burst (they are over a second apart), the rest in summaries.
  const auto full =
      logs.count_prefix(spdlog::level::warn, "failed to decode control envelope from 127.0.0.1:");
  // For one burst of 16 this is one full line and a summary of 15. For two bursts it is two full
  // lines and summaries adding up to 30, which makes the 32 lines sent.
  EXPECT_EQ(full, GetParam().bursts.size()) << logs.dump();
  std::size_t summed = 0;
  static const std::regex summary(R"((\d+) more undecodable control line\(s\) in the last second)");
  for (const auto& line : logs.lines()) {
    std::smatch match;
    if (std::regex_match(line.text, match, summary)) {
      summed += std::stoul(match[1]);
    }
  }
  EXPECT_EQ(full + summed, static_cast<std::size_t>(total)) << logs.dump();
}

// The limit is 16 within a second, not in total: two bursts of 16 with 1100 ms between them pass,
// although 32 lines arrive. The last row sends 10 and 7 in separate passes moments apart, and the
// sum of 17 closes the connection, so the count carries over from one pass to the next.
INSTANTIATE_TEST_SUITE_P(
    Table, UndecodableAfterPairing,
    testing::Values(UndecodableCase{"SixteenAreTolerated", {{0ms, 16}}, false},
                    UndecodableCase{"SeventeenClose", {{0ms, 17}}, true},
                    UndecodableCase{
                        "SixteenEachSecondAreTolerated", {{0ms, 16}, {1100ms, 16}}, false},
                    UndecodableCase{"SeventeenAcrossTwoPassesClose", {{0ms, 10}, {0ms, 7}}, true}),
    [](const auto& row) { return std::string(row.param.name); });

struct WindowCase {
  const char* name;
  // Every time but the last has to be tolerated, and the verdict of the row is about the last one.
  // The list must not be empty.
  std::vector<std::uint64_t> times_ms;
  bool last_too_many;
};

class UndecodableWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(UndecodableWindow, CountsTheLastSecond) {
  // The window takes its times as arguments, so its edges can be tested to the millisecond without
  // sleeping. Each call both records a line and answers whether that line is one too many.
  UndecodableLines window;
  const auto& times = GetParam().times_ms;
  // Comparing i + 1 with the size avoids subtracting from an unsigned size, which would wrap round
  // for an empty list.
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    ASSERT_FALSE(window.too_many(times[i])) << i;
  }
  EXPECT_EQ(window.too_many(times.back()), GetParam().last_too_many);
}

// Turns pairs of time and count into one entry per line, in the order given. The runs {5000, 1},
// {5500, 15} and {5999, 1} become 17 times.
std::vector<std::uint64_t> times_at(std::initializer_list<std::pair<std::uint64_t, int>> runs) {
  std::vector<std::uint64_t> times;
  for (const auto& [at, count] : runs) {
    times.insert(times.end(), static_cast<std::size_t>(count), at);
  }
  return times;
}

// The edge lies at exactly 1000 ms. A line at 5000 still counts at 5999, where it makes 17, but no
// longer at 6000, where 16 remain. In the last row the 16 lines from 1000 are two seconds old by
// 3000 and leave room for 16 more.
INSTANTIATE_TEST_SUITE_P(
    Table, UndecodableWindow,
    testing::Values(WindowCase{"SixteenAtOnce", times_at({{5000, 16}}), false},
                    WindowCase{"SeventeenAtOnce", times_at({{5000, 17}}), true},
                    WindowCase{"SeventeenthJustInsideTheSecond",
                               times_at({{5000, 1}, {5500, 15}, {5999, 1}}), true},
                    WindowCase{"SeventeenthJustOutside",
                               times_at({{5000, 1}, {5500, 15}, {6000, 1}}), false},
                    WindowCase{"OldLinesAgeOut", times_at({{1000, 16}, {3000, 16}}), false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ControlRuntimeCreate, BusyPreferredPortFallsBackToADynamicOne) {
  // Takes the preferred port on all local addresses and keeps it until the end of the test, so the
  // create below cannot have it. If another process already holds the port, the ASSERT ends the
  // test here.
  auto blocker = net::TcpListener::bind(
      net::SocketAddress(net::IpAddress::unspecified_v4(), kPreferredControlPort));
  ASSERT_TRUE(blocker);
  auto manager = desktop_manager();
  auto runtime = ControlRuntime::create(manager, std::nullopt, net::make_media_peer_address());
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_TRUE(runtime->bound_port().has_value());
  EXPECT_NE(*runtime->bound_port(), kPreferredControlPort);
  // A dynamic port is requested as 0, so this checks that the runtime reports the number the
  // system assigned and not the one it asked for.
  EXPECT_NE(*runtime->bound_port(), 0);
}

TEST(ControlRuntimeCreate, PhoneHasNoListener) {
  // The mobile device makes this a phone's runtime. Creating it succeeds, and the missing port is
  // the normal state of that role, not an error.
  core::ConnectionManager phone(phone_device());
  auto runtime = ControlRuntime::create(phone, std::nullopt, net::make_media_peer_address());
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->bound_port().has_value());
}

// Both ends real: the phone finds the desktop in its registry, connects and pairs.
class PhoneAndDesktop : public DesktopControl {
 protected:
  // The announcement goes through the phone's own registry, as one from the network would, so the
  // candidate carries whatever the registry fills in. The port is a parameter so that a test can
  // point the phone at a port where nothing listens.
  discovery::DiscoveryCandidate desktop_candidate(std::uint16_t control_port) {
    const protocol::DiscoveryAnnouncement announcement{
        manager_.local_device(), SessionState::Idle,
        protocol::NetworkInfo{protocol::NetworkKind::LanWifi, "lo", "127.0.0.1"},
        protocol::ServicePorts{control_port, 38219, std::nullopt}};
    const auto event =
        phone_manager_.ingest_discovery_envelope_at(Envelope::make(kNow, announcement), kNow);
    return *phone_manager_.candidate(event->key);
  }

  core::ConnectionManager phone_manager_{phone_device()};
  net::SharedMediaPeerAddress phone_media_ = net::make_media_peer_address();
  // Its initializer uses the two members above, and members are initialized in the order they are
  // declared, so this one has to come after them.
  ControlRuntime phone_ = *ControlRuntime::create(phone_manager_, std::nullopt, phone_media_);
};

TEST_F(PhoneAndDesktop, PairWithCodeAndBothEndConnected) {
  const auto candidate = desktop_candidate(*runtime_->bound_port());
  // Connecting already sends the request, so the phone is in Pairing when the call returns. The
  // desktop answers in its pass, and the phone reads the answer in its own sync. Leaving out
  // either step leaves the phone in Pairing. Passing a code is what selects the PairingCode
  // method.
  ASSERT_TRUE(phone_.connect_to_candidate(phone_manager_, candidate, kNow, "123456"));
  EXPECT_EQ(phone_manager_.state(), SessionState::Pairing);
  EXPECT_EQ(phone_manager_.session().method, ConnectionMethod::PairingCode);
  ASSERT_TRUE(pass());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(phone_.sync(phone_manager_, kNow + 1));
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  EXPECT_EQ(phone_manager_.state(), SessionState::Connected);
  // The id is made by the desktop and carried over in the decision. The phone syncs at kNow + 1,
  // so an id of its own making would differ.
  EXPECT_EQ(phone_manager_.session().session_id, manager_.session().session_id);
  EXPECT_EQ(phone_media_->get(), net::IpAddress::loopback_v4());
}

// The desktop closes right after its rejection, so the phone's pass meets the end of the
// stream together with the decision: the decision is applied first, so the phone shows why.
TEST_F(PhoneAndDesktop, WrongCodeIsShownToThePhoneAndClosesItsConnection) {
  const auto candidate = desktop_candidate(*runtime_->bound_port());
  ASSERT_TRUE(phone_.connect_to_candidate(phone_manager_, candidate, kNow, "000000"));
  ASSERT_TRUE(pass());
  std::this_thread::sleep_for(20ms);
  const auto result = phone_.sync(phone_manager_, kNow + 1);
  ASSERT_FALSE(result);
  // The pass reports the closed connection, while the session keeps the reason from the decision.
  // A lost peer would otherwise be recorded as NetworkUnavailable, so the later event must not
  // replace the earlier error.
  EXPECT_EQ(result.error(), "peer connection closed");
  EXPECT_EQ(phone_.peer(), nullptr);
  EXPECT_EQ(phone_manager_.state(), SessionState::Error);
  ASSERT_TRUE(phone_manager_.session().last_error.has_value());
  EXPECT_EQ(phone_manager_.session().last_error->code, protocol::ErrorCode::InvalidPairingCode);
  EXPECT_EQ(phone_manager_.session().last_error->message,
            "The pairing code is invalid or expired.");
  EXPECT_EQ(manager_.state(), SessionState::Idle);
}

TEST_F(PhoneAndDesktop, ADesktopGoneEndsThePhonesSession) {
  const auto candidate = desktop_candidate(*runtime_->bound_port());
  ASSERT_TRUE(phone_.connect_to_candidate(phone_manager_, candidate, kNow, "123456"));
  ASSERT_TRUE(pass());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(phone_.sync(phone_manager_, kNow + 1));
  ASSERT_EQ(phone_manager_.state(), SessionState::Connected);
  // Destroying the runtime closes its sockets without a disconnect message, so the phone has only
  // the end of the stream to go by.
  runtime_.reset();  // the desktop process ends
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(phone_.sync(phone_manager_, kNow + 2));
  expect_peer_lost(phone_manager_, "peer connection closed");
}

TEST_F(PhoneAndDesktop, NoListenerAtTheCandidateIsAConnectError) {
  auto candidate = desktop_candidate(1);  // nothing listens on port 1
  // Taken after the candidate was registered, because that step may change the manager itself. The
  // comparison then shows that a failed connect leaves no trace, so the phone is not stuck in
  // Pairing.
  const auto before = phone_manager_.snapshot();
  const auto result = phone_.connect_to_candidate(phone_manager_, candidate, kNow, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Connection refused"), std::string::npos) << result.error();
  EXPECT_EQ(phone_manager_.snapshot(), before);
}

TEST_F(DesktopControl, DesktopCannotConnectToACandidate) {
  const auto before = manager_.snapshot();
  // An empty candidate is enough, since a desktop refuses to connect out because of its role, and
  // the manager is left as it was.
  const auto result =
      runtime_->connect_to_candidate(manager_, discovery::DiscoveryCandidate{}, kNow, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前第一阶段仅支持手机端主动连接桌面端。");
  EXPECT_EQ(manager_.snapshot(), before);
}

// Browser phones: connections the web server hands over as message peers. The test plays the
// web server's part: it offers the peer, delivers its text messages and takes what the runtime
// queued for it.
class BrowserPhoneControl : public DesktopControl {
 protected:
  void SetUp() override {
    // The base has to run first, because it creates the runtime that the inbox is attached to at
    // the end.
    DesktopControl::SetUp();
    inbox_ = *message_peer::PeerInbox::create();
    audio_ = *message_peer::MediaInbox::create(message_peer::MediaKind::audio);
    runtime_->set_peer_inbox(inbox_);
  }

  std::shared_ptr<message_peer::MessagePeer> offer(std::uint16_t port = 50000) {
    auto peer = *message_peer::MessagePeer::create(
        net::SocketAddress(net::IpAddress::loopback_v4(), port), {audio_, nullptr});
    EXPECT_TRUE(inbox_->offer(peer));
    return peer;
  }
  // A line as the server delivers it: one text message, without its line end.
  static std::string text_of(std::string line) {
    line.pop_back();
    return line;
  }
  // Offers a browser phone, delivers its pairing request and runs a pass; returns the peer.
  std::shared_ptr<message_peer::MessagePeer> request(ConnectionMethod method,
                                                     std::optional<std::string> code,
                                                     std::string device_id = "phone-1",
                                                     std::uint16_t port = 50000,
                                                     std::uint64_t now = kNow) {
    auto peer = offer(port);
    EXPECT_TRUE(peer->deliver_text(
        text_of(pairing_line(method, std::move(code), phone_device(device_id)))));
    last_pass_ = runtime_->sync(manager_, now);
    return peer;
  }
  // The envelopes the runtime queued for `peer`, decoded.
  static std::vector<Envelope> replies(message_peer::MessagePeer& peer) {
    std::vector<Envelope> decoded;
    for (const auto& line : peer.take_outbound().lines) {
      auto envelope = Envelope::from_json(line);
      EXPECT_TRUE(envelope) << line;
      if (envelope) {
        decoded.push_back(std::move(*envelope));
      }
    }
    return decoded;
  }
  std::shared_ptr<message_peer::MessagePeer> paired_browser(std::string device_id = "phone-1",
                                                            std::uint16_t port = 50000,
                                                            std::uint64_t now = kNow) {
    auto peer = request(ConnectionMethod::PairingCode, "123456", std::move(device_id), port, now);
    EXPECT_TRUE(last_pass_);
    EXPECT_EQ(replies(*peer).size(), 3U);
    EXPECT_EQ(manager_.state(), SessionState::Connected);
    return peer;
  }

  std::shared_ptr<message_peer::PeerInbox> inbox_;
  std::shared_ptr<message_peer::MediaInbox> audio_;
  std::expected<net::NextDue, std::string> last_pass_;
};

TEST_F(BrowserPhoneControl, PairsByCodeWithRepliesAsTextAndMediaOnItsOwnConnection) {
  auto peer = request(ConnectionMethod::PairingCode, "123456");
  ASSERT_TRUE(last_pass_) << last_pass_.error();
  const auto sent = replies(*peer);
  ASSERT_EQ(sent.size(), 3U);
  const auto* decision = std::get_if<protocol::PairingDecision>(&sent[0].body);
  ASSERT_NE(decision, nullptr);
  EXPECT_TRUE(decision->accepted);
  EXPECT_EQ(decision->session_id, "session-1700000000000");
  const auto* changed = std::get_if<protocol::ConnectionStateChanged>(&sent[1].body);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->state, SessionState::Connected);
  // Then who it paired with: the page knew the desktop by its address only.
  const auto* desktop = std::get_if<protocol::DiscoveryAnnouncement>(&sent[2].body);
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->device, manager_.local_device());
  EXPECT_EQ(desktop->device.platform, protocol::DevicePlatform::Linux);
  EXPECT_EQ(desktop->session_state, SessionState::Connected);
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  EXPECT_EQ(manager_.session().selected_device_id, "phone-1@127.0.0.1");
  ASSERT_NE(runtime_->peer(), nullptr);
  EXPECT_EQ(runtime_->peer()->message_peer(), peer.get());
  EXPECT_EQ(runtime_->peer()->address().port(), 50000);
  // Its media flow on its connection; the TCP media ports stay shut to its address.
  EXPECT_TRUE(peer->media_granted());
  EXPECT_FALSE(media_peer_->get().has_value());
  ASSERT_TRUE(peer->deliver_frame(message_peer::MediaKind::audio, {1, 2, 3}));
  EXPECT_EQ(audio_->take().size(), 1U);
  // Later passes keep it so.
  ASSERT_TRUE(pass());
  EXPECT_FALSE(media_peer_->get().has_value());
  EXPECT_TRUE(peer->media_granted());
}

TEST_F(BrowserPhoneControl, OnlyTheRightCodePairsEvenWithApprovalOn) {
  struct Case {
    const char* name;
    ConnectionMethod method;
    std::optional<std::string> code;
    protocol::ErrorCode error;
    std::optional<std::string> detail;
  };
  // The method has to be PairingCode: even a QR request carrying the right code is refused.
  // Requests that fail on form get PairingRejected with a detail saying that a code is required,
  // while a well-formed wrong code gets InvalidPairingCode and no detail.
  const Case cases[] = {
      {"code-less", ConnectionMethod::AutoDiscovery, std::nullopt,
       protocol::ErrorCode::PairingRejected, std::string(kCodeRequiredDetail)},
      {"QR without code", ConnectionMethod::QrCode, std::nullopt,
       protocol::ErrorCode::PairingRejected, std::string(kCodeRequiredDetail)},
      {"QR with the code", ConnectionMethod::QrCode, "123456", protocol::ErrorCode::PairingRejected,
       std::string(kCodeRequiredDetail)},
      {"blank code", ConnectionMethod::PairingCode, "  ", protocol::ErrorCode::PairingRejected,
       std::string(kCodeRequiredDetail)},
      {"wrong code", ConnectionMethod::PairingCode, "654321",
       protocol::ErrorCode::InvalidPairingCode, std::nullopt},
  };
  // With approval on, a code-less TCP request would be held; this road never holds.
  runtime_->set_approval_required(true);
  std::uint16_t port = 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = request(c.method, c.code, "phone-1", port++);
    ASSERT_TRUE(last_pass_) << last_pass_.error();
    auto out = peer->take_outbound();
    // One line means a decision alone. An accepted request would have added the state change as a
    // second one.
    ASSERT_EQ(out.lines.size(), 1U);
    auto envelope = Envelope::from_json(out.lines[0]);
    ASSERT_TRUE(envelope);
    const auto* decision = std::get_if<protocol::PairingDecision>(&envelope->body);
    ASSERT_NE(decision, nullptr);
    EXPECT_FALSE(decision->accepted);
    ASSERT_TRUE(decision->error);
    EXPECT_EQ(decision->error->code, c.error);
    EXPECT_EQ(decision->error->message, c.error == protocol::ErrorCode::PairingRejected
                                            ? kPairingRejectedText
                                            : kInvalidCodeText);
    EXPECT_EQ(decision->error->detail, c.detail);
    // A refused pairing still closes as normal, because the request was answered. The policy code
    // is used for candidates that send no pairing request.
    EXPECT_EQ(out.close, message_peer::CloseCode::normal);
    EXPECT_FALSE(peer->media_granted());
    EXPECT_EQ(runtime_->peer(), nullptr);
    // Nothing may be left waiting for approval, or a refused phone could still be let in later by
    // a confirmation.
    EXPECT_EQ(runtime_->pending_pairing(), nullptr);
    EXPECT_EQ(manager_.state(), SessionState::Idle);
  }
}

TEST_F(BrowserPhoneControl, WrongCodesOverBothRoadsLockTheAddressOut) {
  // Three wrong codes by TCP and two by browser make five from 127.0.0.1.
  for (int i = 0; i < 3; ++i) {
    auto client = connect();
    client.send(pairing_line(ConnectionMethod::PairingCode, "000001"));
    ASSERT_TRUE(pass());
    EXPECT_NE(client.read_line().find("invalid_pairing_code"), std::string::npos);
  }
  for (std::uint16_t port = 50000; port < 50002; ++port) {
    auto peer = request(ConnectionMethod::PairingCode, "000002", "phone-1", port);
    ASSERT_TRUE(last_pass_);
    EXPECT_FALSE(replies(*peer).empty());
  }
  // Now even the right code is refused on both roads.
  auto peer = request(ConnectionMethod::PairingCode, "123456", "phone-1", 50010);
  ASSERT_TRUE(last_pass_);
  const auto sent = replies(*peer);
  ASSERT_EQ(sent.size(), 1U);
  const auto& decision = std::get<protocol::PairingDecision>(sent[0].body);
  EXPECT_FALSE(decision.accepted);
  // A locked-out phone gets the same error code as one with a wrong code, although the code it
  // sent is right.
  EXPECT_EQ(decision.error->code, protocol::ErrorCode::InvalidPairingCode);
  auto client = connect();
  client.send(pairing_line(ConnectionMethod::PairingCode, "123456"));
  ASSERT_TRUE(pass());
  EXPECT_NE(client.read_line().find("\"accepted\":false"), std::string::npos);
  EXPECT_EQ(manager_.state(), SessionState::Idle);
}

TEST_F(BrowserPhoneControl, ASecondPhoneOnEitherRoadIsBusy) {
  auto first = paired_browser();
  // Another browser phone, with the right code.
  auto second = request(ConnectionMethod::PairingCode, "123456", "phone-2", 50001);
  ASSERT_TRUE(last_pass_);
  const auto sent = replies(*second);
  ASSERT_EQ(sent.size(), 1U);
  const auto& decision = std::get<protocol::PairingDecision>(sent[0].body);
  EXPECT_FALSE(decision.accepted);
  // A browser phone is told that the desktop is busy, while the TCP phone below is closed without
  // a line. The first road reads the request before deciding, the second refuses the connection
  // itself.
  EXPECT_EQ(decision.error->code, protocol::ErrorCode::DeviceBusy);
  // A TCP phone is turned away.
  auto client = connect();
  client.send(pairing_line(ConnectionMethod::PairingCode, "123456", phone_device("phone-3")));
  ASSERT_TRUE(pass());
  EXPECT_EQ(client.read_line(), "<eof>");
  // The first keeps its session.
  EXPECT_EQ(runtime_->peer()->message_peer(), first.get());
  EXPECT_EQ(manager_.session().selected_device_id, "phone-1@127.0.0.1");
  EXPECT_TRUE(first->media_granted());
}

TEST_F(BrowserPhoneControl, ABrowserPhoneIsBusyWhileATcpPhoneIsConnected) {
  auto client = paired();
  auto peer = request(ConnectionMethod::PairingCode, "123456", "phone-2");
  ASSERT_TRUE(last_pass_);
  const auto sent = replies(*peer);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(std::get<protocol::PairingDecision>(sent[0].body).error->code,
            protocol::ErrorCode::DeviceBusy);
  EXPECT_EQ(runtime_->peer()->message_peer(), nullptr);
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  // The media address still belongs to the TCP phone, so the refused browser phone has not
  // disturbed its media.
  EXPECT_EQ(media_peer_->get(), net::IpAddress::loopback_v4());
}

TEST_F(BrowserPhoneControl, TheSamePhoneWithTheRightCodeReplacesItsEarlierConnection) {
  auto old = paired_browser("phone-1", 50000, kNow);
  auto fresh = request(ConnectionMethod::PairingCode, "123456", "phone-1", 50001, kNow + 7);
  ASSERT_TRUE(last_pass_) << last_pass_.error();
  // The old connection hears why and is closed; its media end.
  auto old_out = old->take_outbound();
  ASSERT_EQ(old_out.lines.size(), 1U);
  const auto bye = Envelope::from_json(old_out.lines[0]);
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<protocol::Disconnect>(bye->body).reason, kReplacedDetail);
  EXPECT_EQ(old_out.close, message_peer::CloseCode::normal);
  EXPECT_FALSE(old->media_granted());
  // The new one is connected at once.
  const auto sent = replies(*fresh);
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_TRUE(std::get<protocol::PairingDecision>(sent[0].body).accepted);
  EXPECT_EQ(runtime_->peer()->message_peer(), fresh.get());
  EXPECT_EQ(runtime_->peer()->address().port(), 50001);
  EXPECT_EQ(manager_.state(), SessionState::Connected);
  EXPECT_EQ(manager_.session().session_id, "session-1700000000007");
  EXPECT_TRUE(fresh->media_granted());
  // A wrong code from the same device replaces nothing.
  auto guess = request(ConnectionMethod::PairingCode, "999999", "phone-1", 50002, kNow + 9);
  ASSERT_TRUE(last_pass_);
  EXPECT_EQ(runtime_->peer()->message_peer(), fresh.get());
  EXPECT_EQ(manager_.session().session_id, "session-1700000000007");
}

// A browser phone that went without a disconnect (its tab closed, or it fell silent) left: the
// session ends as after its goodbye, with the notice that says so, and the next phone pairs. A
// connection the server refused for a broken rule is a lost control connection, as on TCP.
TEST_F(BrowserPhoneControl, APhoneThatClosedOrFellSilentLeftTheSession) {
  struct Case {
    const char* name;
    message_peer::PeerEnd end;
    std::string detail;
    bool left;
  };
  const Case cases[] = {
      {"closed tab", message_peer::PeerEnd::left, "peer connection closed", true},
      {"silent", message_peer::PeerEnd::went_silent, "browser phone fell silent", true},
      {"refused", message_peer::PeerEnd::refused, "browser phone connection refused by the server",
       false},
  };
  test_support::LogCapture logs;
  std::uint64_t now = kNow;
  std::uint16_t port = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = paired_browser("phone-1", port++, now);
    ASSERT_TRUE(peer->deliver_frame(message_peer::MediaKind::audio, {1}));
    peer->connection_closed(c.end);
    const auto result = pass(now + 1);
    if (c.left) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(manager_.state(), SessionState::Disconnected);
      ASSERT_TRUE(manager_.session().last_error.has_value());
      const auto& notice = *manager_.session().last_error;
      EXPECT_EQ(notice.message, "手机已离开，正在等待下一台手机连接。");
      EXPECT_EQ(notice.code, protocol::ErrorCode::NetworkUnavailable);
      EXPECT_EQ(notice.detail, c.detail);
      EXPECT_EQ(
          logs.count(spdlog::level::info, "browser phone 127.0.0.1:" + std::to_string(port - 1) +
                                              " left without a disconnect: " + c.detail),
          1u)
          << logs.dump();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.detail);
      expect_peer_lost(manager_, c.detail);
    }
    EXPECT_EQ(runtime_->peer(), nullptr);
    // The audio stream got its end.
    const auto items = audio_->take();
    ASSERT_EQ(items.size(), 2U);
    EXPECT_TRUE(items[1].frame.empty());
    // The next phone pairs, and the notice goes.
    now += 10;
    auto next = paired_browser("phone-2", port++, now);
    EXPECT_EQ(manager_.session().session_id, "session-" + std::to_string(now));
    EXPECT_EQ(manager_.session().last_error, std::nullopt);
    next->connection_closed();
    ASSERT_TRUE(pass(now + 1));
    now += 10;
  }
}

TEST_F(BrowserPhoneControl, MuteAndDisconnectLines) {
  auto peer = paired_browser();
  ASSERT_TRUE(
      peer->deliver_text(text_of(line_of(protocol::MuteChanged{"session-1700000000000", true}))));
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Muted);
  ASSERT_TRUE(
      peer->deliver_text(text_of(line_of(protocol::Disconnect{"session-1700000000000", "user"}))));
  ASSERT_TRUE(pass());
  EXPECT_EQ(manager_.state(), SessionState::Disconnected);
  EXPECT_EQ(runtime_->peer(), nullptr);
  EXPECT_EQ(peer->take_outbound().close, message_peer::CloseCode::normal);
  EXPECT_FALSE(peer->media_granted());
}

TEST_F(BrowserPhoneControl, ALineOverTheLimitEndsTheSession) {
  auto peer = paired_browser();
  // One text message counts as one line, so 65537 characters exceed the limit although no line
  // feed is involved.
  ASSERT_TRUE(peer->deliver_text(std::string(kMaxLineBytes + 1, 'x')));
  const auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), oversized_line_error());
  EXPECT_EQ(runtime_->peer(), nullptr);
  EXPECT_FALSE(peer->media_granted());
}

TEST_F(BrowserPhoneControl, ACandidateThatSaysNothingOrSomethingElseIsClosed) {
  runtime_->set_pairing_wait_ms(100);
  test_support::LogCapture logs;
  // Two candidates can wait at the same time, unlike on TCP, where an unpaired connection holds
  // the only slot. Closing one must not affect the other.
  auto silent = offer(50000);
  auto chatty = offer(50001);
  ASSERT_TRUE(chatty->deliver_text(text_of(line_of(protocol::Heartbeat{"s", 1}))));
  ASSERT_TRUE(pass());
  EXPECT_EQ(chatty->take_outbound().close, message_peer::CloseCode::policy);
  EXPECT_FALSE(silent->take_outbound().close.has_value());
  // Entry 4 of the wait handles is a usable descriptor while a candidate is pending and -1 once
  // none is left, so a service loop can sleep and still wake for its first message.
  EXPECT_GE(runtime_->wait_handles()[4], 0);  // the silent one is waited on
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(pass());
  EXPECT_EQ(silent->take_outbound().close, message_peer::CloseCode::policy);
  EXPECT_EQ(runtime_->wait_handles()[4], -1);
  // One close a second is logged: the silent one's, in the same second, is only counted.
  EXPECT_TRUE(logs.contains("closing browser phone 127.0.0.1:50001: heartbeat before pairing"))
      << logs.dump();
  EXPECT_FALSE(logs.contains("closing browser phone 127.0.0.1:50000")) << logs.dump();
}

TEST_F(BrowserPhoneControl, APassFramesAtMostItsBudgetOfLines) {
  auto peer = paired_browser();
  // Three heartbeats padded to 30,000 bytes each: two fit a pass's budget, the third waits.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto line = text_of(line_of(protocol::Heartbeat{"session-1700000000000", i}));
    // The padding needs an envelope shorter than 30,000 bytes, which a heartbeat is by far, or the
    // subtraction would wrap round.
    line.append(30000 - line.size(), ' ');
    ASSERT_TRUE(peer->deliver_text(std::move(line)));
  }
  auto result = pass();
  ASSERT_TRUE(result);
  // Zero asks for another pass at once. Without it the third line would wait until something else
  // woke the loop, since it has already been delivered.
  EXPECT_EQ(*result, net::NextDue(0));
  result = runtime_->sync(manager_, kNow);
  ASSERT_TRUE(result);
  EXPECT_NE(*result, net::NextDue(0));
  EXPECT_EQ(manager_.state(), SessionState::Connected);
}

}  // namespace
}  // namespace voxt::control
