// Connection commands of a real phone-role state against a real desktop-role state over
// loopback (or a scripted desktop where the test must see the exact lines). Loopback carries no
// broadcast, so discovery is replaced by announcements put into the phone's registry; the lab
// test of voxtrel-phone covers discovery itself.
#include <future>

#include "command_fixture.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands::testing {
namespace {

using protocol::ErrorCode;

// Adds nothing to CommandTest and gives these tests their own suite name. They work on the
// fixture's phone_ and desk_; a test that runs several cases assigns phone_ = make_phone() between
// them, so no candidate, session or scan request carries over to the next case.
class ConnectionCommands : public CommandTest {};

TEST_F(ConnectionCommands, PairingCodeWithSpacesIsTrimmedAndAccepted) {
  start_desk();
  announce(phone(), "desk-1", "127.0.0.1",
           protocol::ServicePorts{desk_->control_port(), desk_->audio_port(), std::nullopt});
  auto paired = connect_with_pairing_code(phone(), "  123456 \t");
  ASSERT_TRUE(paired) << paired.error();
  // The command returns once the request is under way and does not wait for the desktop's
  // decision, hence Pairing here. Connected is reached only in the settle below.
  EXPECT_EQ(paired->session.state, SessionState::Pairing);
  EXPECT_EQ(paired->session.method, protocol::ConnectionMethod::PairingCode);
  ASSERT_TRUE(settle(SessionState::Connected));
  EXPECT_EQ(desk_->snapshot().session.state, SessionState::Connected);
  // Two Connected states alone would not prove that both ends mean the same session; equal ids do.
  EXPECT_EQ(phone_snapshot().session.session_id, desk_->snapshot().session.session_id);
}

// The scripted desktop reads the request itself, so the test sees the code field as sent. "1234"
// and "abcd" go through although they are not six digits: the phone checks only for a minimum
// length, and whether a code is right is left to the desktop.
TEST_F(ConnectionCommands, PairingCodeIsSentTrimmedAndOtherwiseUnchecked) {
  for (const auto& [typed, sent] : {std::pair{" 123456 ", "123456"}, std::pair{"1234", "1234"},
                                    std::pair{"\u3000abcd\n", "abcd"}}) {
    phone_ = make_phone();
    ScriptedDesktop script;
    announce(phone(), "script-1", "127.0.0.1",
             protocol::ServicePorts{script.port(), 1, std::nullopt});
    ASSERT_TRUE(connect_with_pairing_code(phone(), typed));
    // Accepting after the connect works on one thread because the system completes the TCP
    // handshake for a listening socket by itself and queues the connection until accept takes it.
    ASSERT_TRUE(script.accept());
    const auto request = script.read();
    const auto* pairing = body_as<protocol::PairingRequest>(request);
    ASSERT_NE(pairing, nullptr);
    EXPECT_EQ(pairing->code, std::string(sent));
    EXPECT_EQ(pairing->method, protocol::ConnectionMethod::PairingCode);
  }
}

TEST_F(ConnectionCommands, WrongPairingCodeShowsTheRefusalsReason) {
  start_desk();
  announce(phone(), "desk-1", "127.0.0.1",
           protocol::ServicePorts{desk_->control_port(), desk_->audio_port(), std::nullopt});
  // The capture has to exist before the connect, or lines logged while the refusal is handled
  // could be missed by the count below.
  LogCapture logs;
  ASSERT_TRUE(connect_with_pairing_code(phone(), "654321"));
  // The desktop answers with its rejection and closes at once; the phone's service meets both
  // together, handles the decision first and so shows the refusal's reason.
  ASSERT_TRUE(eventually([&] { return phone_snapshot().session.state == SessionState::Error; }));
  EXPECT_EQ(desk_->snapshot().session.state, SessionState::Idle);
  // One more poll after the session is in Error: by now the closed connection is known too, and it
  // must not replace the refusal's code and message with an error about the lost connection.
  auto polled = poll_core_snapshot(phone());
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->session.state, SessionState::Error);
  ASSERT_TRUE(polled->session.last_error);
  EXPECT_EQ(polled->session.last_error->code, ErrorCode::InvalidPairingCode);
  EXPECT_EQ(polled->session.last_error->message, "The pairing code is invalid or expired.");
  EXPECT_TRUE(polled->session.last_error->retryable);
  EXPECT_FALSE(phone_has_peer());
  // The close that follows the rejection is still logged, but exactly once, so polling again after
  // it must not repeat the line.
  EXPECT_EQ(logs.count("control runtime sync failed: peer connection closed"), 1U) << logs.text();
  EXPECT_EQ(desk_->snapshot().session.session_id, std::nullopt);
}

TEST_F(ConnectionCommands, ShortPairingCodesAreRefusedLocally) {
  // The length is measured after trimming. "  12 " is five bytes and the two ideographic spaces
  // are six, both longer than the accepted "1234", yet they trim to two characters and to none.
  for (const auto* code : {"123", "", "  12 ", "\u3000\u3000"}) {
    auto result = connect_with_pairing_code(phone(), code);
    ASSERT_FALSE(result) << code;
    EXPECT_EQ(result.error(), "配对码格式无效。");
    // The check comes before any discovery starts. A code that passes it moves even a phone with
    // nobody nearby to Discovering, as the next test shows.
    EXPECT_EQ(phone_state(), SessionState::Idle);
  }
}

TEST_F(ConnectionCommands, PairingCodeWithNobodyNearbyWaitsThenGivesUp) {
  const auto started = std::chrono::steady_clock::now();
  auto result = connect_with_pairing_code(phone(), "123456");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "附近没有可连接的工作站。");
  // Giving up does not undo the discovery that the command began: the state stays Discovering and
  // the scan request stays recorded.
  EXPECT_EQ(phone_state(), SessionState::Discovering);
  // Only a lower bound is checked, since a busy machine may take longer. It proves that the
  // command listened for late answers instead of failing on the empty registry at once.
  EXPECT_GE(waited, 3500ms);
  EXPECT_TRUE(phone().discovery.lock()->scan_requested_at().has_value());
}

// A pairing code must not reach a desktop the user did not mean. If the command took the first
// desktop it saw, "a-stranger" would get the code a second before "b-desk" is heard.
TEST_F(ConnectionCommands, SeveralDesktopsGetNeitherTheCodeNorAConnectionUntilOneIsPicked) {
  ScriptedDesktop first;
  ScriptedDesktop second;
  const auto first_key = announce(phone(), "a-stranger", "127.0.0.1",
                                  protocol::ServicePorts{first.port(), 1, std::nullopt});
  // The second answers a second later: still within the period the phone listens.
  auto late = std::async(std::launch::async, [&] {
    // One second lies well inside the 3.5 seconds or more that the command listens, so the second
    // desktop turns up while connect_with_pairing_code is still waiting.
    std::this_thread::sleep_for(1000ms);
    return announce(phone(), "b-desk", "127.0.0.1",
                    protocol::ServicePorts{second.port(), 1, std::nullopt});
  });
  auto by_code = connect_with_pairing_code(phone(), "123456");
  // Joining the thread here gives the key and makes sure both desktops are in the registry before
  // the later commands run.
  const auto second_key = late.get();
  ASSERT_FALSE(by_code);
  EXPECT_EQ(by_code.error(), "several_desktops: 附近有多台工作站，请选择要连接的一台。");
  // The text before the colon is a fixed code, so a caller can recognise this case without
  // comparing the translated sentence behind it.
  EXPECT_TRUE(by_code.error().starts_with(std::string(kSeveralDesktopsCode) + ":"));
  auto automatic = connect_first_candidate(phone());
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), kSeveralDesktopsText);
  EXPECT_FALSE(phone_has_peer());
  // A failed accept shows more than a missing request: not even a TCP connection was opened to
  // either desktop.
  EXPECT_FALSE(first.accept());  // waits 2 s for a connection
  EXPECT_FALSE(second.accept());

  // The one picked gets the code, and only it.
  ASSERT_TRUE(connect_to_candidate(phone(), second_key, "123456"));
  ASSERT_TRUE(second.accept());
  const auto request = second.read();
  const auto* pairing = body_as<protocol::PairingRequest>(request);
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->code, "123456");
  // Checked again after the pick, because the choice of the second desktop must not bring about a
  // connection to the first.
  EXPECT_FALSE(first.accept());
  EXPECT_NE(first_key, second_key);
}

TEST(DesktopsInSight, OnePerEndpointOfferingTheMethodAnnouncedEntriesFirst) {
  // Builds a candidate in which only the id, address, control port and capabilities vary. The
  // methods are derived from the capabilities by methods_for_device, so a case sets what a desktop
  // offers through its capabilities alone.
  const auto desk =
      [](std::string id, std::optional<std::string> ip, std::uint16_t control,
         std::vector<protocol::DeviceCapability> capabilities = {
             protocol::DeviceCapability::AutoDiscovery, protocol::DeviceCapability::PairingCode}) {
        discovery::DiscoveryCandidate candidate;
        candidate.device = protocol::desktop_device(id, id, protocol::DevicePlatform::Linux);
        candidate.device.capabilities = capabilities;
        candidate.network = protocol::NetworkInfo{protocol::NetworkKind::LanWifi, std::nullopt, ip};
        candidate.services = protocol::ServicePorts{control, 38219, std::nullopt};
        candidate.available_methods = discovery::methods_for_device(candidate.device);
        return candidate;
      };
  using Method = protocol::ConnectionMethod;
  // Candidates with the same address and control port count as one desktop. Which entry stands for
  // it does not depend on position: "d" is kept ahead of a later "manual-" entry, and "z" is kept
  // although the "tcp-" entry comes before it. Ports 38218 and 40000 on one host make two
  // desktops, and entries without an address cannot be compared, so each counts. An entry that
  // lacks the method asked for is left out.
  const struct {
    const char* what;
    std::vector<discovery::DiscoveryCandidate> candidates;
    Method method;
    std::vector<std::string> in_sight;
  } cases[] = {
      {"nobody", {}, Method::PairingCode, {}},
      {"one", {desk("d@10.0.0.5", "10.0.0.5", 38218)}, Method::PairingCode, {"d@10.0.0.5"}},
      {"two hosts",
       {desk("a@10.0.0.30", "10.0.0.30", 38218), desk("d@10.0.0.5", "10.0.0.5", 38218)},
       Method::PairingCode,
       {"a@10.0.0.30", "d@10.0.0.5"}},
      {"two desktops on one host",
       {desk("d@10.0.0.5", "10.0.0.5", 38218), desk("e@10.0.0.5", "10.0.0.5", 40000)},
       Method::PairingCode,
       {"d@10.0.0.5", "e@10.0.0.5"}},
      {"typed by hand and heard again",
       {desk("d@10.0.0.5", "10.0.0.5", 38218), desk("manual-10.0.0.5@10.0.0.5", "10.0.0.5", 38218)},
       Method::PairingCode,
       {"d@10.0.0.5"}},
      {"swept, then heard",
       {desk("tcp-10.0.0.5@10.0.0.5", "10.0.0.5", 38218), desk("z@10.0.0.5", "10.0.0.5", 38218)},
       Method::PairingCode,
       {"z@10.0.0.5"}},
      {"no address: each counts",
       {desk("a", std::nullopt, 38218), desk("b", std::nullopt, 38218)},
       Method::PairingCode,
       {"a", "b"}},
      {"only those offering the method",
       {desk("a@10.0.0.30", "10.0.0.30", 38218, {protocol::DeviceCapability::QrPairing}),
        desk("d@10.0.0.5", "10.0.0.5", 38218)},
       Method::AutoDiscovery,
       {"d@10.0.0.5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& desktop : desktops_in_sight(c.candidates, c.method)) {
      keys.push_back(desktop.device.device_id);
    }
    // Whole vectors are compared, so a duplicate or a changed order fails as well as a wrong id.
    EXPECT_EQ(keys, c.in_sight) << c.what;
  }
}

// The desktop's code is 123456, so 999999 would be refused if it were sent. The command must
// succeed by returning the present session.
TEST_F(ConnectionCommands, PairingCodeWhileConnectedChangesNothing) {
  pair_with_desk();
  const auto before = desk_->snapshot().session.session_id;
  auto again = connect_with_pairing_code(phone(), "999999");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->session.state, SessionState::Connected);
  // Lets the desktop handle whatever the phone might have sent, since otherwise the comparison
  // below could pass merely because a request was still unread.
  desk_->pump();
  EXPECT_EQ(desk_->snapshot().session.session_id, before);
  EXPECT_EQ(desk_->snapshot().session.state, SessionState::Connected);
}

TEST_F(ConnectionCommands, QrWithUpperCaseSchemeConnectsThroughAManualCandidate) {
  start_desk();
  // The leading space and the trailing newline have to be trimmed before parsing, and the scheme
  // is compared without regard to case.
  auto result = connect_with_qr_uri(
      phone(),
      " VOXTREL://connect?ip=127.0.0.1&controlPort=" + std::to_string(desk_->control_port()) +
          "&audioPort=" + std::to_string(desk_->audio_port()) + "&code=123456\n");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->discovery.candidates.size(), 1U);
  const auto& candidate = result->discovery.candidates.front();
  EXPECT_EQ(candidate.device.device_id, "manual-127.0.0.1@127.0.0.1");
  EXPECT_EQ(candidate.device.device_name, "Desktop (127.0.0.1)");
  EXPECT_EQ(candidate.device.platform, protocol::DevicePlatform::Unknown);
  EXPECT_EQ(candidate.network.name, "Manual");
  EXPECT_EQ(candidate.network.kind, protocol::NetworkKind::LanWifi);
  EXPECT_EQ(candidate.network.ipv4, "127.0.0.1");
  EXPECT_EQ(candidate.services,
            (protocol::ServicePorts{desk_->control_port(), desk_->audio_port(), std::nullopt}));
  EXPECT_EQ(result->session.selected_device_id, "manual-127.0.0.1@127.0.0.1");
  ASSERT_TRUE(settle(SessionState::Connected));
}

TEST_F(ConnectionCommands, QrErrorsLeaveTheSessionAlone) {
  // The host part is compared with case, unlike the scheme, so "Connect" is refused. A port that
  // is given must lie in 1 to 65535: 0, an empty value and 70000 are errors and do not fall back
  // to the preferred port. The message quotes the value as it was written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"not a url", "二维码内容无效。"},
      {"voxtrel://Connect?ip=127.0.0.1", "这不是有效的 Voxtrel 桌面二维码。"},
      {"https://connect?ip=127.0.0.1", "这不是有效的 Voxtrel 桌面二维码。"},
      {"voxtrel://connect?code=123456", "二维码缺少可连接的桌面地址。"},
      {"voxtrel://connect?ip=127.0.0.1&controlPort=0", "二维码端口 `0` 无效。"},
      {"voxtrel://connect?ip=127.0.0.1&controlPort=", "二维码端口 `` 无效。"},
      {"voxtrel://connect?ip=127.0.0.1&controlPort=70000", "二维码端口 `70000` 无效。"},
  };
  for (const auto& [uri, text] : cases) {
    auto result = connect_with_qr_uri(phone(), uri);
    ASSERT_FALSE(result) << uri;
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(phone_state(), SessionState::Idle);
    // The URI is checked in full before a candidate is stored, so a bad code leaves no entry
    // behind that a later connect could pick.
    EXPECT_TRUE(phone_snapshot().discovery.candidates.empty());
  }
}

TEST_F(ConnectionCommands, QrControlPortWinsOverPort) {
  start_desk();
  const auto desk_port = std::to_string(desk_->control_port());
  // Port 1 has no listener on loopback: whichever value is used decides the outcome.
  auto wins = connect_with_qr_uri(phone(),
                                  "voxtrel://connect?ip=127.0.0.1&port=1&controlPort=" + desk_port);
  ASSERT_TRUE(wins) << wins.error();
  ASSERT_TRUE(settle(SessionState::Connected));

  // A fresh phone is needed because a connected one keeps its session when it scans again, and the
  // port in the second URI would then decide nothing.
  phone_ = make_phone();
  auto fallback = connect_with_qr_uri(phone(), "voxtrel://connect?ip=127.0.0.1&port=" + desk_port);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->discovery.candidates.front().services->control_port, desk_->control_port());

  phone_ = make_phone();
  auto refused = connect_with_qr_uri(phone(), "voxtrel://connect?ip=127.0.0.1&port=1");
  ASSERT_FALSE(refused);
  // With port 1 as the only value the connect really goes there and the system's refusal shows,
  // which confirms that the first case succeeded through controlPort.
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
}

TEST_F(ConnectionCommands, SameQrTwiceIsOneCandidateAndOneConnection) {
  start_desk();
  const auto uri =
      "voxtrel://connect?ip=127.0.0.1&controlPort=" + std::to_string(desk_->control_port()) +
      "&code=123456";
  ASSERT_TRUE(connect_with_qr_uri(phone(), uri));
  ASSERT_TRUE(settle(SessionState::Connected));
  const auto session = desk_->snapshot().session.session_id;
  auto again = connect_with_qr_uri(phone(), uri);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->discovery.candidates.size(), 1U);
  EXPECT_EQ(again->session.state, SessionState::Connected);
  // Several rounds give the desktop time to meet a second request, if there was one, before its
  // session id is compared.
  for (int i = 0; i < 5; ++i) {
    desk_->pump();
  }
  EXPECT_EQ(desk_->snapshot().session.session_id, session);
  EXPECT_EQ(desk_->snapshot().session.state, SessionState::Connected);
}

TEST_F(ConnectionCommands, QrWithoutCodeConnectsWithoutOne) {
  ScriptedDesktop script;
  ASSERT_TRUE(connect_with_qr_uri(
      phone(), "voxtrel://connect?ip=127.0.0.1&controlPort=" + std::to_string(script.port())));
  ASSERT_TRUE(script.accept());
  const auto request = script.read();
  const auto* pairing = body_as<protocol::PairingRequest>(request);
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->code, std::nullopt);
  // Without a code the method is AutoDiscovery, not PairingCode, so the desktop can tell that no
  // code was typed or scanned.
  EXPECT_EQ(pairing->method, protocol::ConnectionMethod::AutoDiscovery);
  EXPECT_EQ(pairing->device.device_id, "phone-1");
}

TEST_F(ConnectionCommands, ConnectToCandidateByRegistryKey) {
  start_desk();
  const auto key = announce(phone(), "desk-1", "127.0.0.1",
                            protocol::ServicePorts{desk_->control_port(), 0, std::nullopt});
  // The registry key is the device id, "@" and the address. The audio port announced here is 0,
  // and the control connection must come about all the same.
  EXPECT_EQ(key, "desk-1@127.0.0.1");
  auto result = connect_to_candidate(phone(), key, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->session.selected_device_id, key);
  ASSERT_TRUE(settle(SessionState::Connected));
}

TEST_F(ConnectionCommands, AConnectThatHangsHoldsNoLockWhileItWaits) {
  FullListener silent;  // a connect to it waits for its whole timeout, like one to a lost host
  const auto key = announce(phone(), "silent-1", "127.0.0.1",
                            protocol::ServicePorts{silent.port(), 38219, std::nullopt});
  const auto started = std::chrono::steady_clock::now();
  auto connecting =
      std::async(std::launch::async, [&] { return connect_to_candidate(phone(), key, "123456"); });
  // Gives the other thread time to get into the connect. The assertion after it makes sure it is
  // still waiting there, without which the reads below would prove nothing about locks.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(connecting.wait_for(0ms), std::future_status::timeout) << "the connect did not wait";
  // Meanwhile the page's reads and the other commands are answered: a lock held across the
  // connect would have kept these waiting until it gave up.
  EXPECT_EQ(phone_snapshot().session.state, SessionState::Idle);
  (void)phone().control.lock()->peer();
  (void)phone().discovery.lock()->scan_requested_at();
  EXPECT_EQ(connecting.wait_for(0ms), std::future_status::timeout)
      << "the reads were answered only once the connect had given up";
  const auto result = connecting.get();
  EXPECT_FALSE(result);
  // A refusal would come back almost at once; 1.5 seconds or more shows that the connect ran into
  // its timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(phone_snapshot().session.state, SessionState::Error);
}

TEST_F(ConnectionCommands, UnknownCandidateIsGone) {
  announce(phone(), "desk-1", "127.0.0.1", protocol::ServicePorts{38218, 38219, std::nullopt});
  auto result = connect_to_candidate(phone(), "desk-1", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "所选工作站已不可用。");
  EXPECT_EQ(phone_state(), SessionState::Idle);
}

TEST_F(ConnectionCommands, UnreachableControlPortPutsTheSessionInError) {
  const auto key =
      announce(phone(), "desk-1", "127.0.0.1", protocol::ServicePorts{1, 38219, std::nullopt});
  auto result = connect_to_candidate(phone(), key, "123456");
  ASSERT_FALSE(result);
  const auto snapshot = phone_snapshot();
  EXPECT_EQ(snapshot.session.state, SessionState::Error);
  ASSERT_TRUE(snapshot.session.last_error);
  EXPECT_EQ(snapshot.session.last_error->code, ErrorCode::NetworkUnavailable);
  EXPECT_EQ(snapshot.session.last_error->message, "无法连接到工作站控制通道，请确认电脑端已打开。");
  // The session keeps two texts: message is the sentence for the user, while detail holds the same
  // error the command returned.
  EXPECT_EQ(snapshot.session.last_error->detail, result.error());
  EXPECT_TRUE(snapshot.session.last_error->retryable);
}

TEST_F(ConnectionCommands, FirstCandidateMustSupportAutomaticDiscovery) {
  auto none = connect_first_candidate(phone());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "当前没有可连接的工作站。");

  // This desktop sorts first by name but offers only pairing by code, so it must neither be picked
  // nor count as available.
  auto code_only = protocol::desktop_device("a-desk", "Code Only", protocol::DevicePlatform::Linux);
  code_only.capabilities = {protocol::DeviceCapability::PairingCode};
  announce(phone(), "a-desk", "127.0.0.1", protocol::ServicePorts{1, 1, std::nullopt}, "",
           code_only);
  auto still_none = connect_first_candidate(phone());
  ASSERT_FALSE(still_none);
  EXPECT_EQ(still_none.error(), "当前没有可连接的工作站。");

  start_desk();
  announce(phone(), "b-desk", "127.0.0.1",
           protocol::ServicePorts{desk_->control_port(), desk_->audio_port(), std::nullopt});
  // Both desktops are in the registry now. The one without automatic discovery is filtered out
  // before counting, so one is left and the command connects instead of reporting several.
  auto first = connect_first_candidate(phone());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->session.selected_device_id, "b-desk@127.0.0.1");
  ASSERT_TRUE(settle(SessionState::Connected));
}

// Puts the phone's manager into `state` through the operations a session goes through.
void drive_to(AppState& phone, SessionState state) {
  // The manager stays locked until the function returns, so the whole sequence runs undisturbed
  // and the lock is free again before the test calls its command.
  auto manager = phone.connection.lock();
  const auto now = net::wall_clock_ms();
  // Leads to Connecting through an accepted decision for "session-1". A failed ASSERT inside a
  // lambda leaves only the lambda, so the check of the state at the end of drive_to is what
  // catches a sequence that broke off.
  auto decided = [&] {
    manager->start_discovery(now);
    ASSERT_TRUE(manager->apply_pairing_decision(true, "session-1", std::nullopt));
  };
  // The peer's message carries the same "session-1" as the decision before it, so it belongs to
  // the session just set up.
  auto changed = [&](SessionState to) {
    decided();
    ASSERT_TRUE(manager->apply_peer_message(
        protocol::ConnectionStateChanged{"session-1", to, std::nullopt}));
  };
  switch (state) {
    case SessionState::Idle:
      break;
    case SessionState::Discovering:
      manager->start_discovery(now);
      break;
    case SessionState::Pairing: {
      protocol::DiscoveryAnnouncement announcement{
          protocol::desktop_device("desk-1", "Desk", protocol::DevicePlatform::Linux),
          SessionState::Idle,
          protocol::NetworkInfo{protocol::NetworkKind::LanWifi, std::nullopt, "127.0.0.1"},
          std::nullopt};
      ASSERT_TRUE(manager->ingest_discovery_envelope(protocol::Envelope::make(now, announcement)));
      ASSERT_TRUE(manager->select_candidate(
          "desk-1@127.0.0.1", protocol::ConnectionMethod::AutoDiscovery, now, std::nullopt));
      break;
    }
    case SessionState::Connecting:
      decided();
      break;
    case SessionState::Connected:
    case SessionState::Reconnecting:
      changed(state);
      break;
    case SessionState::Muted:
      // Muting is done on a connected session, so the phone goes through Connected first.
      changed(SessionState::Connected);
      ASSERT_TRUE(manager->set_muted(now, true));
      break;
    case SessionState::Disconnected:
      decided();
      ASSERT_TRUE(manager->request_disconnect(now, std::nullopt));
      break;
    case SessionState::Error:
      manager->fail_with_error(
          protocol::ErrorPayload{ErrorCode::Internal, "x", false, std::nullopt});
      break;
  }
  ASSERT_EQ(manager->state(), state);
}

TEST_F(ConnectionCommands, StartAutoConnectInEveryState) {
  struct Case {
    SessionState state;
    bool starts;
  };
  // A scan starts from Idle, Reconnecting, Disconnected and Error. In the other five states
  // discovery or a session is already under way and must be left as it is.
  const Case cases[] = {
      {SessionState::Idle, true},         {SessionState::Discovering, false},
      {SessionState::Pairing, false},     {SessionState::Connecting, false},
      {SessionState::Connected, false},   {SessionState::Muted, false},
      {SessionState::Reconnecting, true}, {SessionState::Disconnected, true},
      {SessionState::Error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol::display_name(c.state));
    phone_ = make_phone();
    drive_to(phone(), c.state);
    auto result = start_auto_connect(phone());
    // Not starting is no failure: the command then returns the unchanged snapshot.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->session.state, c.starts ? SessionState::Discovering : c.state);
    const auto discovery = phone().discovery.lock();
    // For Discovering the expected state is the same whether a scan starts or not, so only these
    // two checks show that no second one was requested.
    EXPECT_EQ(discovery->scan_requested_at().has_value(), c.starts);
    EXPECT_EQ(discovery->active_scan_started_at().has_value(), c.starts);
  }
}

TEST_F(ConnectionCommands, ConnectionInfoWithoutARoute) {
  start_desk();
  auto desk_info = get_connection_info(desk_->state());
  ASSERT_TRUE(desk_info) << desk_info.error();
  // A private namespace with loopback only has no route towards 8.8.8.8.
  const auto video_port = desk_->state().video->lock()->bound_port();
  ASSERT_TRUE(video_port);
  EXPECT_EQ(*desk_info,
            (ConnectionInfo{"123456", std::nullopt, desk_->control_port(), desk_->audio_port(),
                            video_port, std::nullopt, std::nullopt}));
  // Comparing the whole text fixes the key names and their order, and shows that absent values are
  // written as null and not left out.
  EXPECT_EQ(protocol::json::dump(encode(*desk_info)),
            R"({"pairingCode":"123456","ipv4":null,"controlPort":)" +
                std::to_string(desk_->control_port()) + R"(,"audioPort":)" +
                std::to_string(desk_->audio_port()) + R"(,"videoPort":)" +
                std::to_string(*video_port) +
                R"(,"browserPhonePort":null,"certificateSha256":null})");

  // With the browser phones' server started, its port and certificate follow.
  const std::string fingerprint(64, 'a');
  // The endpoint is put straight into the state and no server runs here. The command reads it anew
  // at each call, so the second result has it. The fingerprint has 64 characters, the length of a
  // SHA-256 digest in hex.
  desk_->state().browser_phone = BrowserPhoneEndpoint{38222, fingerprint};
  desk_info = get_connection_info(desk_->state());
  ASSERT_TRUE(desk_info);
  EXPECT_EQ(desk_info->browser_phone_port, 38222);
  EXPECT_EQ(desk_info->certificate_sha256, fingerprint);
  const auto json = encode(*desk_info);
  EXPECT_EQ(json["browserPhonePort"], 38222);
  EXPECT_EQ(json["certificateSha256"], fingerprint);

  // A phone has no listeners: the preferred ports stand in; it serves no browser phone.
  auto phone_info = get_connection_info(phone());
  ASSERT_TRUE(phone_info);
  EXPECT_EQ(phone_info->control_port, 38218);
  EXPECT_EQ(phone_info->audio_port, 38219);
  EXPECT_EQ(phone_info->pairing_code, "000000");
  EXPECT_EQ(phone_info->browser_phone_port, std::nullopt);
  EXPECT_EQ(phone_info->certificate_sha256, std::nullopt);
  EXPECT_TRUE(encode(*phone_info)["browserPhonePort"].is_null());
}

// The address a phone on the LAN opens when there is no route towards the internet.
TEST(FirstPrivateIpv4, TheFirstPrivateAddressOfAnInterfaceThatIsUp) {
  // Entries are up and not loopback unless a case says otherwise. The parse result is dereferenced
  // unchecked, so each text must be a valid address.
  const auto entry = [](const char* text, bool up = true, bool loopback = false) {
    return net::InterfaceAddress{
        "if", *net::IpAddress::parse(text), std::nullopt, std::nullopt, up, loopback};
  };
  struct Case {
    const char* name;
    std::vector<net::InterfaceAddress> interfaces;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"loopback only", {entry("127.0.0.1", true, true)}, std::nullopt},
      {"public and link-local only",
       {entry("203.0.113.5"), entry("169.254.1.1"), entry("100.64.0.1")},
       std::nullopt},
      {"a private one that is down", {entry("192.168.1.2", false)}, std::nullopt},
      {"10/8", {entry("127.0.0.1", true, true), entry("10.77.0.2")}, "10.77.0.2"},
      {"172.16/12 low edge", {entry("172.16.0.1")}, "172.16.0.1"},
      {"172.16/12 high edge", {entry("172.31.255.254")}, "172.31.255.254"},
      {"just outside 172.16/12", {entry("172.15.0.1"), entry("172.32.0.1")}, std::nullopt},
      {"192.168/16", {entry("192.169.0.1"), entry("192.168.0.9")}, "192.168.0.9"},
      {"the first in the system's order",
       {entry("192.168.0.9", false), entry("172.20.0.3"), entry("10.0.0.1")},
       "172.20.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_private_ipv4(c.interfaces), c.expected);
  }
}

TEST_F(ConnectionCommands, ADesktopHasTheBrowserPhoneRoadAndAPhoneNone) {
  start_desk();
  const auto& road = desk_->state().message_road;
  EXPECT_NE(road.peers, nullptr);
  ASSERT_NE(road.media.audio, nullptr);
  ASSERT_NE(road.media.video, nullptr);
  EXPECT_EQ(road.media.audio->kind(), message_peer::MediaKind::audio);
  EXPECT_EQ(road.media.video->kind(), message_peer::MediaKind::video);
  // The runtimes wait on the road's handles.
  const auto control = desk_->state().control.lock()->wait_handles();
  // The positions are part of the check: the road's handle is fourth for control and third for
  // audio and video. A handle inserted before them shifts the index, and a runtime that did not
  // wait on its handle would not be woken by it.
  EXPECT_EQ(control[3], road.peers->wait_handle());
  EXPECT_EQ(desk_->state().audio->lock()->wait_handles()[2], road.media.audio->wait_handle());
  EXPECT_EQ(desk_->state().video->lock()->wait_handles()[2], road.media.video->wait_handle());

  const auto& none = phone().message_road;
  EXPECT_EQ(none.peers, nullptr);
  EXPECT_EQ(none.media.audio, nullptr);
  EXPECT_EQ(none.media.video, nullptr);
}

TEST_F(ConnectionCommands, ManualCandidateIsStoredUnderItsRegistryKey) {
  // The test holds the manager's lock itself and passes the manager by reference to the function
  // below.
  auto manager = phone().connection.lock();
  auto key =
      ingest_manual_desktop_candidate(*manager, "10.1.2.3", 1000, protocol::ServicePorts{1, 2, 3});
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "manual-10.1.2.3@10.1.2.3");
  const auto candidate = manager->candidate(*key);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->last_seen_ms, 1000U);
  // Three different port numbers make a mix-up between control, audio and video visible.
  EXPECT_EQ(candidate->services, (protocol::ServicePorts{1, 2, 3}));
  EXPECT_EQ(candidate->device.role, protocol::DeviceRole::Desktop);
}

}  // namespace
}  // namespace voxt::commands::testing
