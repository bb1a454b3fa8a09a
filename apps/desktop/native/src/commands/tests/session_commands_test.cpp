// Polling and disconnecting a real phone-role state, against the real desktop or a scripted
// one.
#include "command_fixture.hpp"

namespace voxt::commands::testing {
namespace {

class SessionCommands : public CommandTest {};

// The phone has a control connection and a pairing under way here, but no session id, so there is
// no session to name in a goodbye.
TEST_F(SessionCommands, DisconnectWithoutSessionDoesNothing) {
  ScriptedDesktop script;
  const auto key = announce(phone(), "script-1", "127.0.0.1",
                            protocol::ServicePorts{script.port(), 1, std::nullopt});
  ASSERT_TRUE(connect_to_candidate(phone(), key, std::nullopt));  // a peer, but no session id yet
  // The pairing request is read off before the disconnect; otherwise the silence checked below
  // would be broken by that earlier message.
  ASSERT_TRUE(script.accept());
  ASSERT_NE(body_as<protocol::PairingRequest>(script.read()), nullptr);
  LogCapture logs;
  auto result = disconnect_session(phone());
  ASSERT_TRUE(result) << result.error();
  // The pairing goes on untouched: without a session id the call succeeds and leaves the state
  // alone.
  EXPECT_EQ(result->session.state, SessionState::Pairing);
  // Silence can only be shown by waiting, so a passing run spends the full 200 ms here.
  EXPECT_FALSE(script.read(200ms).has_value());
  // Nothing to deliver, nothing to complain about (the session service may log its discovery).
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, ""), 0U) << logs.dump();
  EXPECT_EQ(logs.count("disconnect"), 0U) << logs.dump();
}

TEST_F(SessionCommands, DisconnectStopsAudioAndTellsTheDesktop) {
  ScriptedDesktop script;
  pair_with_script(script);
  LogCapture logs;
  auto result = disconnect_session(phone());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->session.state, SessionState::Disconnected);
  // The order on the wire matters: the stop of the audio stream is expected first, then the
  // goodbye. Both must name the session and carry the same reason.
  const auto first = script.read();
  const auto* stop = body_as<protocol::AudioStreamStop>(first);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->session_id, "session-42");
  EXPECT_EQ(stop->reason, "manual_disconnect");
  const auto second = script.read();
  const auto* disconnect = body_as<protocol::Disconnect>(second);
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->session_id, "session-42");
  EXPECT_EQ(disconnect->reason, "manual_disconnect");
  EXPECT_EQ(logs.count("WARN"), 0U) << logs.text();
}

TEST_F(SessionCommands, DisconnectReachesTheRealDesktop) {
  pair_with_desk();
  ASSERT_TRUE(start_audio_stream(phone(), StartAudioStreamPayload{48000, 1, 480}));
  ASSERT_TRUE(send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAAA"}));
  // The desktop's audio runtime moves only when it is pumped, so the wait itself makes the passes
  // that take in the frame.
  ASSERT_TRUE(eventually([&] { return desk_->audio_status().frames_received == 1; }, 5s,
                         [&] { desk_->pump(); }));
  auto result = disconnect_session(phone());
  ASSERT_TRUE(result) << result.error();
  // The phone's own audio connection is gone as soon as the call returns, so no waiting is done
  // here. The desktop learns of the end through its connections, and its checks below have to
  // wait.
  EXPECT_FALSE(phone().audio->lock()->base_status().transport_connected);
  ASSERT_TRUE(
      eventually([&] { return desk_->snapshot().session.state == SessionState::Disconnected; }, 5s,
                 [&] { desk_->pump(); }));
  // The desktop closed the control connection and forgot the phone's address; the audio
  // connection ended with it.
  ASSERT_TRUE(eventually([&] { return !desk_->audio_status().transport_connected; }, 5s,
                         [&] { desk_->pump(); }));
  // ControlRuntime sets the close flag when it handles a Disconnect, and close_peer then empties
  // the peer slot.
  EXPECT_EQ(desk_->state().control.lock()->peer(), nullptr);

  // The phone meets the closed control connection on its next poll; with no session under
  // way that changes nothing.
  ASSERT_TRUE(eventually([&] { return !phone_has_peer(); }, 5s,
                         [&] { (void)poll_core_snapshot(phone()); }));
  const auto after = phone_snapshot();
  // The lost connection must not overwrite the orderly end: fail_peer raises an error only while a
  // session is under way.
  EXPECT_EQ(after.session.state, SessionState::Disconnected);
  EXPECT_EQ(after.session.last_error, std::nullopt);
}

TEST_F(SessionCommands, DisconnectAfterTheControlConnectionWentAway) {
  pair_with_desk();
  ASSERT_TRUE(start_audio_stream(phone(), StartAudioStreamPayload{48000, 1, 480}));
  desk_.reset();  // the desktop quits
  ASSERT_TRUE(eventually([&] { return !phone_has_peer(); }, 5s,
                         [&] { (void)poll_core_snapshot(phone()); }));
  // The precondition of the rest: the connection was lost in mid-session, so the disconnect below
  // starts from Error and not from a running session.
  ASSERT_EQ(phone_state(), SessionState::Error);

  // Capturing starts only now, which keeps the warnings about the lost connection itself out of
  // the count below.
  LogCapture logs;
  auto result = disconnect_session(phone());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->session.state, SessionState::Disconnected);
  // The audio side is torn down although the goodbye could not be delivered.
  EXPECT_FALSE(phone().audio->lock()->base_status().transport_connected);
  EXPECT_FALSE(phone().audio->lock()->has_outbound_stream());
  // Failing to deliver the goodbye is worth exactly one warning and does not fail the call.
  EXPECT_EQ(logs.count("WARN"), 1U) << logs.text();
  EXPECT_EQ(logs.count("disconnect envelope was not delivered: 当前没有可用的控制连接。"), 1U);
}

TEST_F(SessionCommands, PollTurnsALostConnectionIntoAnErrorOnlyDuringASession) {
  pair_with_desk();
  LogCapture logs;  // before the desktop goes: the service may notice at once
  desk_.reset();
  ASSERT_TRUE(eventually([&] { return !phone_has_peer(); }, 5s,
                         [&] { (void)poll_core_snapshot(phone()); }));
  const auto snapshot = phone_snapshot();
  EXPECT_EQ(snapshot.session.state, SessionState::Error);
  ASSERT_TRUE(snapshot.session.last_error);
  // These three values come from ControlRuntime::fail_peer: a fixed code, the text for the user,
  // and the technical cause as the detail.
  EXPECT_EQ(snapshot.session.last_error->code, protocol::ErrorCode::NetworkUnavailable);
  EXPECT_EQ(snapshot.session.last_error->message, "与对端的控制连接已断开，请重新连接。");
  EXPECT_EQ(snapshot.session.last_error->detail, "peer connection closed");
  // Reported once, however many polls the wait above needed: the first pass that sees the end also
  // drops the peer.
  EXPECT_EQ(logs.count("control runtime sync failed: peer connection closed"), 1U) << logs.text();

  // Polling on without a peer fails nothing and changes nothing.
  auto again = poll_core_snapshot(phone());
  ASSERT_TRUE(again);
  // The whole session is compared, so the error has to survive further polls unchanged.
  EXPECT_EQ(again->session, snapshot.session);
}

TEST_F(SessionCommands, PollWhileIdleLeavesTheSessionIdle) {
  auto polled = poll_core_snapshot(phone());
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->session.state, SessionState::Idle);
  EXPECT_EQ(polled->session.last_error, std::nullopt);
  // What a poll returns and what a plain snapshot shows afterwards must be the same.
  EXPECT_EQ(get_core_snapshot(phone()), *polled);
}

TEST_F(SessionCommands, PollAppliesTheDesktopsMessages) {
  ScriptedDesktop script;
  pair_with_script(script);
  script.send(protocol::MuteChanged{"session-42", true});
  // The first message is waited for before the second is sent, so Muted is seen as a state of its
  // own and not skipped over.
  ASSERT_TRUE(settle(SessionState::Muted));
  script.send(protocol::Disconnect{"session-42", std::string("desktop_closed")});
  ASSERT_TRUE(settle(SessionState::Disconnected));
  // A received Disconnect also closes the control connection on this side, without waiting for the
  // desktop to hang up.
  EXPECT_FALSE(phone_has_peer());
}

}  // namespace
}  // namespace voxt::commands::testing
