// The manager is a pure state machine, so these tests drive it only through its public
// operations: a phone-side manager that has heard one desktop, brought into each state the
// way a real session gets there, then checked through whole snapshots before and after.
#include "voxt_core/connection_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voxt::core {

// GoogleTest finds PrintTo through argument-dependent lookup, so both overloads must sit in the
// namespace of their types. Inside the unnamed namespace below they would not be found, and
// failures would lose their readable text.
void PrintTo(const CoreError& error, std::ostream* out) {
  *out << error.text();
}
void PrintTo(const CoreEvent& event, std::ostream* out) {
  *out << event.describe();
}

namespace {

using protocol::ConnectionMethod;
using protocol::DeviceCapability;
using protocol::DevicePlatform;
using protocol::Envelope;
using protocol::ErrorCode;
using protocol::ErrorPayload;
using protocol::NetworkInfo;
using protocol::NetworkKind;
using protocol::PeerMessage;
using protocol::SessionState;

// Deduced as std::initializer_list, which lets it go straight into run_table. At namespace scope
// its backing array lives as long as the program.
constexpr auto kAllStates = {
    SessionState::Idle,         SessionState::Discovering,  SessionState::Pairing,
    SessionState::Connecting,   SessionState::Connected,    SessionState::Muted,
    SessionState::Reconnecting, SessionState::Disconnected, SessionState::Error,
};

// Registry keys have the form id@ipv4. These two must match the ids and addresses that fresh_phone
// announces, or the selections in the fixtures fail.
const std::string kDesk = "desk@10.0.0.5";  // supports every method
const std::string kQrOnly = "qr@10.0.0.6";  // supports the QR code only
const std::string kSession = "s1";

Envelope announcement(std::string device_id, std::optional<std::string> ipv4, std::uint64_t sent_at,
                      std::vector<DeviceCapability> capabilities =
                          protocol::desktop_device("", "", DevicePlatform::Macos).capabilities) {
  auto device = protocol::desktop_device(std::move(device_id), "Desk", DevicePlatform::Macos);
  device.capabilities = std::move(capabilities);
  return Envelope::make(sent_at, protocol::DiscoveryAnnouncement{
                                     .device = std::move(device),
                                     .session_state = SessionState::Idle,
                                     .network = NetworkInfo{.kind = NetworkKind::LanWifi,
                                                            .name = std::nullopt,
                                                            .ipv4 = std::move(ipv4)},
                                     .services = protocol::ServicePorts{38218, 38219, 38220},
                                 });
}

// Differs from the default pairing rejection in code, message, retryable and detail, so a test can
// tell which of the two was stored.
ErrorPayload some_error(std::string message = "boom") {
  return ErrorPayload{.code = ErrorCode::NetworkUnavailable,
                      .message = std::move(message),
                      .retryable = false,
                      .detail = "d"};
}

// Both desktops are last seen at 1000, and the pruning and eviction tests calculate with that
// number. The checks are EXPECT because an ASSERT cannot be used in a function that returns a
// value.
ConnectionManager fresh_phone() {
  ConnectionManager manager(protocol::mobile_device("phone-1", "Phone", DevicePlatform::Ios));
  EXPECT_TRUE(manager.ingest_discovery_envelope(announcement("desk", "10.0.0.5", 1000)));
  // With QrPairing as its sole capability this peer refuses PairingCode and Reconnect, which gives
  // the unsupported-method rows their candidate.
  EXPECT_TRUE(manager.ingest_discovery_envelope(
      announcement("qr", "10.0.0.6", 1000, {DeviceCapability::QrPairing})));
  return manager;
}

// A manager in `state`; with a session it went through a real pairing with session "s1".
ConnectionManager in_state(SessionState state, bool with_session) {
  // Each call builds a new manager, so callers may change the result freely.
  auto manager = fresh_phone();
  if (!with_session) {
    // Connecting, Connected, Muted, Reconnecting and Disconnected have no branch here. A caller
    // that asks for one of them gets a recorded failure rather than a manager in the wrong state
    // unnoticed.
    switch (state) {
      case SessionState::Idle:
        break;
      case SessionState::Discovering:
        manager.start_discovery(1);
        break;
      case SessionState::Pairing:
        EXPECT_TRUE(manager.select_candidate(kDesk, ConnectionMethod::PairingCode, 1, "123456"));
        break;
      case SessionState::Error:
        manager.fail_with_error(some_error());
        break;
      default:
        ADD_FAILURE() << "no road to this state without a session";
    }
    EXPECT_EQ(manager.state(), state);
    return manager;
  }
  // The session id can be stored only by an accepted decision, and that needs Discovering or
  // Pairing first, so every state with a session starts from this pair of calls.
  EXPECT_TRUE(manager.select_candidate(kDesk, ConnectionMethod::PairingCode, 1, "123456"));
  EXPECT_TRUE(manager.apply_pairing_decision(true, kSession, std::nullopt));
  // Muted is entered through MuteChanged because that sets the flag as well as the state. A
  // ConnectionStateChanged to Muted would leave the flag false.
  if (state == SessionState::Muted) {
    EXPECT_TRUE(manager.apply_peer_message(protocol::MuteChanged{kSession, true}));
  } else if (state == SessionState::Error) {
    // Goes through an error message so that last_error is filled too, as after a real failure.
    EXPECT_TRUE(manager.apply_peer_message(protocol::ErrorMessage{kSession, some_error()}));
  } else {
    // The peer may announce any state once the id matches, which makes even Idle and Disconnected
    // reachable with "s1" still stored.
    EXPECT_TRUE(manager.apply_peer_message(
        protocol::ConnectionStateChanged{kSession, state, std::nullopt}));
  }
  EXPECT_EQ(manager.state(), state);
  return manager;
}

using Outcome = std::expected<void, CoreError>;

// Drops the success value and keeps the error, so operations that return envelopes, events or
// pairs all fit the one signature of Row::run.
template <class T>
Outcome outcome(const std::expected<T, CoreError>& result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
}

// The error text expected where an operation is refused; "{}" stands for the starting
// state's display name. Some operations fail differently in a few states.
struct Refusal {
  // The constructors are implicit so that rows can give a plain literal. A literal would otherwise
  // need two user conversions, first to std::string and then to Refusal, and the language allows
  // one.
  Refusal(const char* usual) : text(usual) {}
  Refusal(std::string usual) : text(std::move(usual)) {}
  Refusal(std::string usual, std::vector<std::pair<SessionState, std::string>> special)
      : text(std::move(usual)), in_states(std::move(special)) {}

  // Picks the special text for the state if there is one, then fills in the placeholder. From
  // Connected, the set_muted pattern becomes "invalid state transition from `Connected` to
  // `set_muted`".
  std::string for_state(SessionState state) const {
    auto pattern = text;
    for (const auto& [special, special_text] : in_states) {
      if (special == state) {
        pattern = special_text;
      }
    }
    // Only the first placeholder is replaced. A text without one, such as the missing session id,
    // is returned unchanged.
    if (auto at = pattern.find("{}"); at != std::string::npos) {
      pattern.replace(at, 2, protocol::display_name(state));
    }
    return pattern;
  }

  std::string text;
  std::vector<std::pair<SessionState, std::string>> in_states;
};

// One operation with its expected result per starting state. The target is read only for states
// that pass, so rows that pass nowhere carry Idle as a filler. Rows that pass everywhere give an
// empty refusal for the same reason.
struct Row {
  std::string name;
  std::function<Outcome(ConnectionManager&)> run;
  std::vector<SessionState> passes_in;  // every other state refuses
  SessionState target;
  Refusal refusal;
};

// Applies every row in every listed starting state: a pass must reach the target state, a
// refusal must give the exact text and leave the whole snapshot untouched.
void run_table(const std::vector<Row>& rows, std::initializer_list<SessionState> states,
               bool with_session) {
  for (const auto& row : rows) {
    for (auto from : states) {
      SCOPED_TRACE(row.name + " from " + std::string(protocol::display_name(from)) +
                   (with_session ? " with session" : " without session"));
      // A new manager for each pair of row and state keeps one row's changes from reaching the
      // next.
      auto manager = in_state(from, with_session);
      // Taken before the operation runs. As snapshots are values, it still shows the old state
      // when compared afterwards.
      const auto before = manager.snapshot();
      const auto result = row.run(manager);
      if (std::ranges::find(row.passes_in, from) != row.passes_in.end()) {
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        EXPECT_EQ(manager.state(), row.target);
      } else {
        // An ASSERT returns from run_table, so an unexpected pass ends the whole table, while a
        // failed EXPECT lets the remaining rows run. The message names the state that was reached
        // by mistake.
        ASSERT_FALSE(result.has_value()) << "now " << protocol::display_name(manager.state());
        EXPECT_EQ(result.error().text(), row.refusal.for_state(from));
        EXPECT_EQ(manager.snapshot(), before);
        // Compares the encoded form as well, since that is a separate path from operator== and
        // could show a difference the other misses.
        EXPECT_EQ(protocol::json::dump(encode(manager.snapshot())),
                  protocol::json::dump(encode(before)));
      }
    }
  }
}

// Wraps a peer message as a row. The lambda owns its copy of the message because it runs later,
// once for each starting state, after the argument is gone.
Row peer_row(std::string name, PeerMessage message, std::vector<SessionState> passes_in,
             SessionState target, Refusal refusal) {
  return Row{std::move(name),
             [message = std::move(message)](ConnectionManager& m) {
               return outcome(m.apply_peer_message(message));
             },
             std::move(passes_in), target, std::move(refusal)};
}

const std::vector<SessionState> kEverywhere(kAllStates);
const std::vector<SessionState> kNowhere;
// The two states in which apply_pairing_decision accepts a decision. A change to its guard has to
// be repeated here.
const std::vector<SessionState> kBeforeSession = {SessionState::Discovering, SessionState::Pairing};
// The states in which set_muted is allowed, the same pair for which session_live returns true.
const std::vector<SessionState> kLive = {SessionState::Connected, SessionState::Muted};
const std::string kBadDecision = "invalid state transition from `{}` to `apply_pairing_decision`";
const std::string kBadPeerMessage = "invalid state transition from `{}` to `apply_peer_message`";
const std::string kBadMute = "invalid state transition from `{}` to `set_muted`";
const std::string kNoSession = "session id is not available";

// Rows whose outcome does not depend on a stored session id, so both transition tests reuse them.
// The Heartbeat row carries the right id and is still refused, because apply_peer_message has no
// branch for its kind. A pairing decision is refused there too: it has its own operation.
std::vector<Row> operations_common() {
  using enum SessionState;
  return {
      {"start_discovery",
       [](ConnectionManager& m) {
         // start_discovery cannot refuse, so the row reports success itself and the table checks
         // the state that was reached.
         m.start_discovery(5);
         return Outcome{};
       },
       kEverywhere, Discovering, ""},
      {"select_candidate",
       [](ConnectionManager& m) {
         // Selection has no state guard, so a new peer can be chosen even in the middle of a live
         // session.
         return outcome(m.select_candidate(kDesk, ConnectionMethod::PairingCode, 5, "1"));
       },
       kEverywhere, Pairing, ""},
      {"select_candidate unknown key",
       [](ConnectionManager& m) {
         // The refusal text is the same from all states because the lookup comes before anything
         // that involves the state.
         return outcome(m.select_candidate("k", ConnectionMethod::PairingCode, 5, "1"));
       },
       kNowhere, Idle, "candidate `k` was not found"},
      {"select_candidate unsupported method",
       [](ConnectionManager& m) {
         // The key exists here, so the refusal comes from the method check and names both the key
         // and the method.
         return outcome(m.select_candidate(kQrOnly, ConnectionMethod::PairingCode, 5, "1"));
       },
       kNowhere, Idle, "candidate `qr@10.0.0.6` does not support method `PairingCode`"},
      {"accept_incoming_peer",
       [](ConnectionManager& m) {
         return m.accept_incoming_peer(kQrOnly, ConnectionMethod::QrCode);
       },
       kEverywhere, Pairing, ""},
      {"accept_incoming_peer unknown key",
       [](ConnectionManager& m) {
         return m.accept_incoming_peer("desk", ConnectionMethod::AutoDiscovery);
       },
       kNowhere, Idle, "candidate `desk` was not found"},
      {"accept_incoming_peer unsupported method",
       [](ConnectionManager& m) {
         return m.accept_incoming_peer(kQrOnly, ConnectionMethod::Reconnect);
       },
       kNowhere, Idle, "candidate `qr@10.0.0.6` does not support method `Reconnect`"},
      {"apply_pairing_decision accepted",
       [](ConnectionManager& m) {
         // Uses "s2" so that in the run with a session an accepted decision meets a different id
         // already stored. Replacing it is allowed.
         return outcome(m.apply_pairing_decision(true, "s2", std::nullopt));
       },
       kBeforeSession, Connecting, kBadDecision},
      // The state is checked before the id.
      {"apply_pairing_decision blank id",
       [](ConnectionManager& m) {
         // In Discovering and Pairing the blank id is the reason for the refusal. Elsewhere the
         // state guard answers first, hence one usual text and two special ones.
         return outcome(m.apply_pairing_decision(true, " \t ", std::nullopt));
       },
       kNowhere, Idle, Refusal(kBadDecision, {{Discovering, kNoSession}, {Pairing, kNoSession}})},
      {"apply_pairing_decision rejected",
       [](ConnectionManager& m) {
         // A rejection needs neither an id nor an error. It counts as a successful call whose
         // target state is Error.
         return outcome(m.apply_pairing_decision(false, std::nullopt, std::nullopt));
       },
       kBeforeSession, Error, kBadDecision},
      {"set_muted true", [](ConnectionManager& m) { return outcome(m.set_muted(5, true)); }, kLive,
       Muted, kBadMute},
      {"fail_with_error",
       [](ConnectionManager& m) {
         m.fail_with_error(some_error("x"));
         return Outcome{};
       },
       kEverywhere, Error, ""},
      {"peer_left",
       [](ConnectionManager& m) {
         m.peer_left(some_error("left"));
         return Outcome{};
       },
       kEverywhere, Disconnected, ""},
      peer_row("Heartbeat", protocol::Heartbeat{kSession, 1}, kNowhere, Idle, kBadPeerMessage),
      peer_row("PairingDecision as peer message", protocol::PairingDecision{true, kSession, {}},
               kNowhere, Idle, kBadPeerMessage),
      peer_row("Error without session id", protocol::ErrorMessage{std::nullopt, some_error()},
               kEverywhere, Error, ""),
  };
}

// Runs the table with "s1" stored, from all nine states. Messages that carry this id pass
// everywhere, because peer messages are checked against the id and not against the current state.
TEST(ConnectionManagerTransitions, WithSession) {
  using enum SessionState;
  auto rows = operations_common();
  // Near misses of the id are refused: " s1" has a space, "S1" another case. An empty id in an
  // error message is also a mismatch, since it is present, unlike std::nullopt, which skips the
  // check.
  const std::vector<Row> session_rows = {
      {"set_muted false", [](ConnectionManager& m) { return outcome(m.set_muted(5, false)); },
       kLive, Connected, kBadMute},
      {"request_disconnect",
       [](ConnectionManager& m) { return outcome(m.request_disconnect(5, "bye")); }, kEverywhere,
       Disconnected, ""},
      peer_row("ConnectionStateChanged connected",
               protocol::ConnectionStateChanged{kSession, Connected, "d"}, kEverywhere, Connected,
               ""),
      peer_row("ConnectionStateChanged idle", protocol::ConnectionStateChanged{kSession, Idle, {}},
               kEverywhere, Idle, ""),
      peer_row("ConnectionStateChanged reconnecting",
               protocol::ConnectionStateChanged{kSession, Reconnecting, {}}, kEverywhere,
               Reconnecting, ""),
      peer_row("ConnectionStateChanged other session",
               protocol::ConnectionStateChanged{"s2", Connected, {}}, kNowhere, Idle,
               "message belongs to session `s2`, expected `s1`"),
      peer_row("MuteChanged true", protocol::MuteChanged{kSession, true}, kEverywhere, Muted, ""),
      peer_row("MuteChanged false", protocol::MuteChanged{kSession, false}, kEverywhere, Connected,
               ""),
      peer_row("MuteChanged padded id", protocol::MuteChanged{" s1", true}, kNowhere, Idle,
               "message belongs to session ` s1`, expected `s1`"),
      peer_row("Disconnect", protocol::Disconnect{kSession, "r"}, kEverywhere, Disconnected, ""),
      peer_row("Disconnect other session", protocol::Disconnect{"S1", std::nullopt}, kNowhere, Idle,
               "message belongs to session `S1`, expected `s1`"),
      peer_row("Error with session id", protocol::ErrorMessage{kSession, some_error()}, kEverywhere,
               Error, ""),
      peer_row("Error other session", protocol::ErrorMessage{"", some_error()}, kNowhere, Idle,
               "message belongs to session ``, expected `s1`"),
  };
  rows.insert(rows.end(), session_rows.begin(), session_rows.end());
  run_table(rows, kAllStates, true);
}

// Without a stored id, anything that names a session is refused as missing rather than mismatched,
// because there is nothing to compare with.
TEST(ConnectionManagerTransitions, WithoutSession) {
  using enum SessionState;
  auto rows = operations_common();
  const std::vector<Row> no_session_rows = {
      {"request_disconnect",
       [](ConnectionManager& m) { return outcome(m.request_disconnect(5, std::nullopt)); },
       kNowhere, Idle, kNoSession},
      peer_row("ConnectionStateChanged", protocol::ConnectionStateChanged{kSession, Connected, {}},
               kNowhere, Idle, kNoSession),
      peer_row("MuteChanged", protocol::MuteChanged{kSession, true}, kNowhere, Idle, kNoSession),
      peer_row("Disconnect", protocol::Disconnect{kSession, {}}, kNowhere, Idle, kNoSession),
      peer_row("Error with session id", protocol::ErrorMessage{kSession, some_error()}, kNowhere,
               Idle, kNoSession),
  };
  rows.insert(rows.end(), no_session_rows.begin(), no_session_rows.end());
  // These four are the states in_state can reach without a session. Adding another here makes the
  // fixture record a failure.
  run_table(rows, {Idle, Discovering, Pairing, Error}, false);
}

// Builds one default value of every alternative in the message variant by its index. A kind added
// to the variant is therefore covered without editing this test, provided it can be built without
// arguments.
template <std::size_t... I>
std::vector<PeerMessage> one_of_each(std::index_sequence<I...>) {
  return {PeerMessage(std::in_place_index<I>)...};
}

TEST(ConnectionManagerTransitions, RefusesEveryOtherPeerMessage) {
  for (const auto& message :
       one_of_each(std::make_index_sequence<std::variant_size_v<PeerMessage>>{})) {
    // These four have a branch in apply_peer_message and are covered by the tables. A kind that
    // gains a branch there must be added here, or this test fails for it.
    if (std::holds_alternative<protocol::ConnectionStateChanged>(message) ||
        std::holds_alternative<protocol::MuteChanged>(message) ||
        std::holds_alternative<protocol::Disconnect>(message) ||
        std::holds_alternative<protocol::ErrorMessage>(message)) {
      continue;
    }
    SCOPED_TRACE(std::string(protocol::message_tag(message)));
    // Connected with a valid session is used so that the message kind is the reason left for a
    // refusal.
    auto manager = in_state(SessionState::Connected, true);
    const auto before = manager.snapshot();
    auto result = manager.apply_peer_message(message);
    ASSERT_FALSE(result);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(
        result.error(),
        (CoreError{CoreError::InvalidTransition{SessionState::Connected, "apply_peer_message"}}));
    EXPECT_EQ(result.error().text(),
              "invalid state transition from `Connected` to `apply_peer_message`");
    EXPECT_EQ(manager.snapshot(), before);
  }
}

// Spells out the three predicates for all nine states. Live states are also under way, no state is
// both under way and over, and Discovering answers no to all three.
TEST(SessionPredicates, EachStateAnswersEachQuestion) {
  using enum SessionState;
  struct Answers {
    SessionState state;
    bool under_way, live, over;
  };
  const Answers rows[] = {
      {Idle, false, false, true},         {Discovering, false, false, false},
      {Pairing, true, false, false},      {Connecting, true, false, false},
      {Connected, true, true, false},     {Muted, true, true, false},
      {Reconnecting, true, false, false}, {Disconnected, false, false, true},
      {Error, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(protocol::display_name(row.state));
    EXPECT_EQ(session_under_way(row.state), row.under_way);
    EXPECT_EQ(session_live(row.state), row.live);
    EXPECT_EQ(session_over(row.state), row.over);
  }
}

TEST(ConnectionManager, StartsIdleWithCopyOfLocalDevice) {
  const auto device =
      protocol::desktop_device("desktop-local", "Voxtrel (headless)", DevicePlatform::Windows);
  // The device is passed by value, so the local variable is still intact for the comparisons
  // below.
  ConnectionManager manager(device);
  // The manager and its registry hold separate copies. Checking both shows that moving the
  // parameter into the registry did not empty the manager's own.
  EXPECT_EQ(manager.local_device(), device);
  EXPECT_EQ(manager.discovery().local_device(), device);
  EXPECT_EQ(manager.session(), SessionModel{});
  // Pins the exact key order and the explicit nulls of the encoded snapshot. The raw strings need
  // the j delimiter because the device name ends in a parenthesis followed by a quote, which would
  // close a plain raw string.
  EXPECT_EQ(protocol::json::dump(encode(manager.snapshot())),
            R"j({"localDevice":{"deviceId":"desktop-local","deviceName":"Voxtrel (headless)",)j"
            R"j("role":"desktop","platform":"windows","appVersion":"0.1.0","protocolVersion":)j"
            R"j("0.1.0","locale":null,"capabilities":["auto_discovery","qr_pairing",)j"
            R"j("pairing_code","audio_receive","video_receive","virtual_microphone",)j"
            R"j("mute_control","auto_reconnect"]},"discovery":{"localDevice":{"deviceId":)j"
            R"j("desktop-local","deviceName":"Voxtrel (headless)","role":"desktop","platform":)j"
            R"j("windows","appVersion":"0.1.0","protocolVersion":"0.1.0","locale":null,)j"
            R"j("capabilities":["auto_discovery","qr_pairing","pairing_code","audio_receive",)j"
            R"j("video_receive","virtual_microphone","mute_control","auto_reconnect"]},)j"
            R"j("candidates":[]},"session":{"state":"idle","selectedDeviceId":null,)j"
            R"j("sessionId":null,"method":null,"muted":false,"lastError":null}})j");
}

TEST(ConnectionManager, StartDiscoveryReturnsProbeAndChangesOnlyState) {
  // Starts from a muted session, so selection, id, method and mute flag all hold values that a
  // reset would visibly lose.
  auto manager = in_state(SessionState::Muted, true);
  // A copy of the session with just the state altered. Comparing whole models at the end catches a
  // change to any other field.
  auto expected = manager.session();
  expected.state = SessionState::Discovering;

  auto [probe, event] = manager.start_discovery(77);
  // The probe carries the given time as its sending time, the local device as its content and no
  // request id.
  EXPECT_EQ(probe, (Envelope{std::nullopt, 77, protocol::DiscoveryProbe{manager.local_device()}}));
  EXPECT_EQ(event,
            (CoreEvent{CoreEvent::StateChanged{SessionState::Muted, SessionState::Discovering}}));
  EXPECT_EQ(manager.session(), expected);
}

TEST(ConnectionManager, SelectCandidateBuildsPairingRequestAndKeepsSession) {
  // The steps below switch the flag on and off twice. They end in Error with muted false,
  // last_error set and "s1" stored, which is the starting point for the selection.
  auto manager = in_state(SessionState::Error, true);  // muted false, lastError set
  ASSERT_TRUE(manager.apply_peer_message(protocol::MuteChanged{kSession, true}));
  manager.fail_with_error(some_error());
  // A mute message is accepted even from Error and moves the state to Muted. That makes the next
  // fail_with_error show that it clears the flag.
  ASSERT_TRUE(manager.apply_peer_message(protocol::MuteChanged{kSession, true}));
  ASSERT_TRUE(manager.session().muted);
  manager.fail_with_error(some_error());  // error state; fail_with_error unmutes

  auto result = manager.select_candidate(kQrOnly, ConnectionMethod::QrCode, 88, std::nullopt);
  ASSERT_TRUE(result);
  // Without a code the request carries std::nullopt, and the time and the method are passed
  // through as given.
  EXPECT_EQ(result->first,
            (Envelope{std::nullopt, 88,
                      protocol::PairingRequest{ConnectionMethod::QrCode, manager.local_device(),
                                               std::nullopt}}));
  EXPECT_EQ(result->second, (CoreEvent{CoreEvent::CandidateSelected{kQrOnly}}));
  // Selecting replaced the peer and the method and cleared the error. The session id of the
  // earlier session stays until another decision is accepted.
  EXPECT_EQ(manager.session(), (SessionModel{.state = SessionState::Pairing,
                                             .selected_device_id = kQrOnly,
                                             .session_id = kSession,
                                             .method = ConnectionMethod::QrCode,
                                             .muted = false,
                                             .last_error = std::nullopt}));

  // Selecting again while already in Pairing is allowed, and the code reaches the request
  // unchanged.
  auto with_code = manager.select_candidate(kDesk, ConnectionMethod::PairingCode, 89, "654321");
  ASSERT_TRUE(with_code);
  EXPECT_EQ(std::get<protocol::PairingRequest>(with_code->first.body).code, "654321");
}

// The flag outlives a new selection, so muted can be true while the state is Pairing. Code that
// needs to know whether a live session is muted has to look at the state too.
TEST(ConnectionManager, SelectionLeavesMuteFlagAsItWas) {
  auto manager = in_state(SessionState::Muted, true);
  ASSERT_TRUE(manager.accept_incoming_peer(kDesk, ConnectionMethod::Reconnect));
  EXPECT_EQ(manager.session(), (SessionModel{.state = SessionState::Pairing,
                                             .selected_device_id = kDesk,
                                             .session_id = kSession,
                                             .method = ConnectionMethod::Reconnect,
                                             .muted = true,
                                             .last_error = std::nullopt}));
}

TEST(ConnectionManager, AcceptedDecisionStoresSessionIdUntrimmed) {
  auto manager = in_state(SessionState::Pairing, false);
  // Puts an error in place so that the selection in the next line has something to clear.
  manager.fail_with_error(some_error());
  ASSERT_TRUE(manager.accept_incoming_peer(kDesk, ConnectionMethod::PairingCode));

  // The error argument is ignored when the decision is an acceptance, so last_error remains empty.
  auto event = manager.apply_pairing_decision(true, " s1 ", some_error("ignored"));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            (CoreEvent{CoreEvent::StateChanged{SessionState::Pairing, SessionState::Connecting}}));
  EXPECT_EQ(manager.session().session_id, " s1 ");
  EXPECT_EQ(manager.session().last_error, std::nullopt);

  const auto before = manager.snapshot();
  // The trimmed spelling is not accepted as equal to the stored " s1 ". A peer has to repeat its
  // own id, spaces included.
  auto mismatch = manager.apply_peer_message(protocol::MuteChanged{"s1", true});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "message belongs to session `s1`, expected ` s1 `");
  EXPECT_EQ(manager.snapshot(), before);
  EXPECT_TRUE(manager.validate_session_id(" s1 "));
}

TEST(ConnectionManager, AcceptedDecisionNeedsNonBlankSessionId) {
  // Covers a missing id, an empty one and several kinds of blank. The two entries written as byte
  // escapes show that blanks outside ASCII are trimmed as well.
  const std::vector<std::optional<std::string>> blanks = {
      std::nullopt, "", "   ", "\t\r\n", "\xE3\x80\x80", "\xC2\xA0 "};
  for (const auto& id : blanks) {
    auto manager = in_state(SessionState::Pairing, false);
    const auto before = manager.snapshot();
    auto result = manager.apply_pairing_decision(true, id, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError{CoreError::MissingSessionId{}});
    EXPECT_EQ(result.error().text(), "session id is not available");
    // The state is still Pairing after the refusal, so a later decision with a usable id can still
    // be applied.
    EXPECT_EQ(manager.snapshot(), before);
  }
}

TEST(ConnectionManager, RejectedDecisionStoresGivenOrDefaultError) {
  auto manager = in_state(SessionState::Discovering, false);
  // Applied from Discovering with no peer selected. The id passed along with a rejection is
  // dropped, as the check for std::nullopt below shows.
  auto event = manager.apply_pairing_decision(false, "ignored", std::nullopt);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, CoreEvent{CoreEvent::Failed{}});
  // With no error from the peer, the built-in rejection is stored. Unlike some_error it is marked
  // as retryable.
  EXPECT_EQ(manager.session().last_error,
            (ErrorPayload{ErrorCode::PairingRejected, "Pairing was rejected by peer.", true,
                          std::nullopt}));
  EXPECT_EQ(manager.session().session_id, std::nullopt);
  EXPECT_EQ(manager.state(), SessionState::Error);

  // A second attempt on the same peer, rejected with the peer's own reason; the old session
  // id survives a rejection.
  auto paired = in_state(SessionState::Connected, true);
  // Muting first makes the flag true, selection keeps it so, and the rejection is then seen to
  // clear it.
  ASSERT_TRUE(paired.apply_peer_message(protocol::MuteChanged{kSession, true}));
  // Returns the manager to Pairing. From Muted the decision itself would be refused as an invalid
  // transition.
  ASSERT_TRUE(paired.accept_incoming_peer(kDesk, ConnectionMethod::PairingCode));
  const ErrorPayload busy{ErrorCode::DeviceBusy, "Desktop already has an active session.", true,
                          std::nullopt};
  ASSERT_TRUE(paired.apply_pairing_decision(false, std::nullopt, busy));
  // The rejected attempt keeps its selection and method, so they still describe the last try.
  EXPECT_EQ(paired.session(), (SessionModel{.state = SessionState::Error,
                                            .selected_device_id = kDesk,
                                            .session_id = kSession,
                                            .method = ConnectionMethod::PairingCode,
                                            .muted = false,
                                            .last_error = busy}));
}

TEST(ConnectionManager, PeerStateChangeReportsEstablishedOrChanged) {
  // Only a change to Connected is reported as SessionEstablished. Changes to other states are
  // reported as StateChanged with both the old and the new state.
  auto manager = in_state(SessionState::Connecting, true);
  auto established = manager.apply_peer_message(
      protocol::ConnectionStateChanged{kSession, SessionState::Connected, "ready"});
  ASSERT_TRUE(established);
  EXPECT_EQ(*established, CoreEvent{CoreEvent::SessionEstablished{kSession}});

  // Mutes first so that the old state in the next event is Muted and the flag has a value worth
  // keeping.
  ASSERT_TRUE(manager.apply_peer_message(protocol::MuteChanged{kSession, true}));
  auto to_idle = manager.apply_peer_message(
      protocol::ConnectionStateChanged{kSession, SessionState::Idle, std::nullopt});
  ASSERT_TRUE(to_idle);
  EXPECT_EQ(*to_idle,
            (CoreEvent{CoreEvent::StateChanged{SessionState::Muted, SessionState::Idle}}));
  EXPECT_EQ(manager.state(), SessionState::Idle);
  EXPECT_TRUE(manager.session().muted);  // a state change does not touch the mute flag
}

TEST(ConnectionManager, PeerMuteAndDisconnectUpdateFlags) {
  // Starts after a disconnect on purpose: the id is still stored, so the peer's mute message is
  // accepted and moves the state from Disconnected to Muted.
  auto manager = in_state(SessionState::Disconnected, true);
  auto muted = manager.apply_peer_message(protocol::MuteChanged{kSession, true});
  ASSERT_TRUE(muted);
  EXPECT_EQ(*muted, CoreEvent{CoreEvent::MuteUpdated{true}});
  EXPECT_EQ(manager.state(), SessionState::Muted);
  EXPECT_TRUE(manager.session().muted);

  auto gone = manager.apply_peer_message(protocol::Disconnect{kSession, "user"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, CoreEvent{CoreEvent::Disconnected{}});
  // Disconnecting clears the mute flag but leaves peer, id and method, and no error is recorded
  // for an orderly end.
  EXPECT_EQ(manager.session(), (SessionModel{.state = SessionState::Disconnected,
                                             .selected_device_id = kDesk,
                                             .session_id = kSession,
                                             .method = ConnectionMethod::PairingCode,
                                             .muted = false,
                                             .last_error = std::nullopt}));
}

// A manager that has heard nobody and holds no id still takes an error that names no session. This
// is the one peer message that can change the state before pairing.
TEST(ConnectionManager, PeerErrorWithoutSessionIdAppliesWithoutSession) {
  ConnectionManager manager(protocol::mobile_device("p", "P", DevicePlatform::Android));
  ASSERT_FALSE(manager.session().session_id);
  auto event = manager.apply_peer_message(protocol::ErrorMessage{std::nullopt, some_error()});
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, CoreEvent{CoreEvent::Failed{}});
  EXPECT_EQ(manager.session().last_error, some_error());
  EXPECT_EQ(manager.state(), SessionState::Error);
}

TEST(ConnectionManager, SetMutedSendsMuteChange) {
  auto manager = in_state(SessionState::Connected, true);
  // The time does not fit into 32 bits, so the check also covers that it is carried and written at
  // full width.
  auto mute = manager.set_muted(1700000000123, true);
  ASSERT_TRUE(mute);
  // The envelope's own keys are in camel case, while the body uses a type tag and snake case.
  // Peers parse this text, so both spellings are part of the contract.
  EXPECT_EQ(Envelope::to_json(*mute),
            R"({"requestId":null,"sentAtMs":1700000000123,"body":{"type":"mute_changed",)"
            R"("session_id":"s1","muted":true}})");
  EXPECT_EQ(manager.state(), SessionState::Muted);
  EXPECT_TRUE(manager.session().muted);

  auto unmute = manager.set_muted(2, false);
  ASSERT_TRUE(unmute);
  // The expected message is wrapped in PeerMessage because the body is a variant and is compared
  // as one.
  EXPECT_EQ(unmute->body, PeerMessage(protocol::MuteChanged{kSession, false}));
  EXPECT_EQ(manager.state(), SessionState::Connected);
  EXPECT_FALSE(manager.session().muted);
}

TEST(ConnectionManager, RequestDisconnectKeepsSessionId) {
  // Starting from Muted lets the test see the flag being cleared.
  auto manager = in_state(SessionState::Muted, true);
  auto bye = manager.request_disconnect(9, "user");
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, (Envelope{std::nullopt, 9, protocol::Disconnect{kSession, "user"}}));
  EXPECT_EQ(manager.state(), SessionState::Disconnected);
  EXPECT_FALSE(manager.session().muted);
  // Keeping the id means that a message from this session which arrives after the goodbye still
  // validates instead of failing as missing.
  EXPECT_EQ(manager.session().session_id, kSession);
  EXPECT_EQ(manager.session().selected_device_id, kDesk);
}

TEST(ConnectionManager, FailWithErrorRecordsError) {
  // No session id is asked for and no state is refused: a local failure can be recorded at any
  // time.
  auto manager = in_state(SessionState::Muted, true);
  auto event = manager.fail_with_error(discovery::discovery_timeout_error());
  EXPECT_EQ(event, CoreEvent{CoreEvent::Failed{}});
  EXPECT_EQ(manager.session().last_error, discovery::discovery_timeout_error());
  EXPECT_EQ(manager.state(), SessionState::Error);
  EXPECT_FALSE(manager.session().muted);
}

TEST(ConnectionManager, APeerThatLeftEndsTheSessionWithItsNotice) {
  auto manager = in_state(SessionState::Muted, true);
  const auto notice = some_error("phone left");
  // The event is Disconnected, not Failed, although an error payload is stored. Callers that want
  // the reason have to read last_error.
  EXPECT_EQ(manager.peer_left(notice), CoreEvent{CoreEvent::Disconnected{}});
  EXPECT_EQ(manager.state(), SessionState::Disconnected);
  EXPECT_EQ(manager.session().last_error, notice);
  EXPECT_FALSE(manager.session().muted);
  EXPECT_EQ(manager.session().session_id, kSession);
  // The next phone pairs as after any end: the notice goes with the new selection.
  ASSERT_TRUE(manager.accept_incoming_peer(kDesk, ConnectionMethod::PairingCode));
  EXPECT_EQ(manager.session().last_error, std::nullopt);
}

TEST(ConnectionManager, PruneProtectsSelectedPeerOnlyDuringSession) {
  // The expectation for each state matches session_under_way. A state added to that predicate has
  // to change here as well.
  struct Case {
    SessionState state;
    bool protects;
  };
  using enum SessionState;
  const std::vector<Case> cases = {
      {Idle, false},        {Discovering, false},  {Pairing, true},
      {Connecting, true},   {Connected, true},     {Muted, true},
      {Reconnecting, true}, {Disconnected, false}, {Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocol::display_name(c.state)));
    // All cases have the same selected peer and session id, so the state alone decides whether the
    // peer is protected.
    auto manager = in_state(c.state, true);
    // Seen at 19000 and thus 1000 old at the time of pruning, well within the limit of 8000, so it
    // stays in every case.
    ASSERT_TRUE(manager.ingest_discovery_envelope(announcement("fresh", "10.0.0.7", 19000)));
    // Both candidates of the fixture were last seen at 1000: stale at 20000 with 8000.
    auto removed = manager.prune_stale_candidates(20000, 8000);
    // The order of the events is checked too: the desktop comes before the QR peer.
    std::vector<discovery::DiscoveryEvent> expected;
    if (!c.protects) {
      expected.push_back(discovery::DiscoveryEvent::removed(kDesk));
    }
    expected.push_back(discovery::DiscoveryEvent::removed(kQrOnly));
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(manager.candidate(kDesk).has_value(), c.protects);
    EXPECT_TRUE(manager.candidate("fresh@10.0.0.7"));
    // Removing the peer from the table never clears the selection.
    EXPECT_EQ(manager.session().selected_device_id, kDesk);
  }

  // Without a selected peer nothing is protected, even mid-session states.
  auto unselected = fresh_phone();
  ASSERT_TRUE(unselected.apply_peer_message(protocol::ErrorMessage{std::nullopt, some_error()}));
  // The limit itself is not stale yet: 9000 minus 1000 is exactly 8000 and nothing goes. One
  // millisecond later the age is 8001 and both entries are removed.
  EXPECT_EQ(unselected.prune_stale_candidates(9000, 8000).size(), 0u);
  EXPECT_EQ(unselected.prune_stale_candidates(9001, 8000).size(), 2u);
}

TEST(ConnectionManager, AnAnnouncementFloodNeverEvictsTheSessionsPeer) {
  // The fixture's peers were seen at 1000, before every flooding entry: the stalest of all.
  for (const auto state : {SessionState::Connected, SessionState::Idle}) {
    SCOPED_TRACE(std::string(protocol::display_name(state)));
    auto manager = in_state(state, true);
    // Twice the capacity in distinct ids forces evictions. They share an address that differs from
    // the desktop's, so the selection cannot move to one of them.
    for (std::uint64_t i = 0; i < 2 * discovery::kMaxCandidates; ++i) {
      ASSERT_TRUE(manager.ingest_discovery_envelope(
          announcement("flood-" + std::to_string(i), "10.9.0.1", 2000 + i)));
    }
    // The protected peer counts towards the limit: the table does not grow beyond it to make room.
    EXPECT_EQ(manager.discovery().candidates().size(), discovery::kMaxCandidates);
    // In Idle the desktop is still selected but unprotected, and as the oldest entry it is
    // evicted.
    EXPECT_EQ(manager.candidate(kDesk).has_value(), state == SessionState::Connected);
  }
}

TEST(ConnectionManager, IngestUsesSenderClockUnlessTimeGiven) {
  auto manager = fresh_phone();
  ASSERT_TRUE(manager.ingest_discovery_envelope(announcement("a", "10.0.0.9", 4242)));
  EXPECT_EQ(manager.candidate("a@10.0.0.9")->last_seen_ms, 4242u);
  // The same announcement with the same sending time. The explicit 5000 takes the place of the
  // sender's 4242 as the last sighting.
  auto event = manager.ingest_discovery_envelope_at(announcement("a", "10.0.0.9", 4242), 5000);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, discovery::DiscoveryEvent::upserted("a@10.0.0.9"));
  EXPECT_EQ(manager.candidate("a@10.0.0.9")->last_seen_ms, 5000u);
}

// A refused ingest must leave both the registry and the session as they were, which the snapshot
// at the end compares.
TEST(ConnectionManager, IngestRefusalsComeBackAsDiscoveryErrors) {
  auto manager = in_state(SessionState::Pairing, false);
  const auto before = manager.snapshot();

  // The registry takes announcements. A probe is valid protocol but the wrong kind of message
  // here.
  auto probe = manager.ingest_discovery_envelope(Envelope::make(
      1, protocol::DiscoveryProbe{protocol::desktop_device("x", "X", DevicePlatform::Linux)}));
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().is<CoreError::Discovery>());
  EXPECT_EQ(probe.error().text(), "unexpected message for discovery registry");

  // "phone-1" is the id of the fixture's own device, so this looks like its own broadcast coming
  // back.
  auto self = manager.ingest_discovery_envelope(announcement("phone-1", "10.0.0.5", 1));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "local device cannot announce itself as a remote candidate");
  EXPECT_EQ(manager.snapshot(), before);
}

TEST(ConnectionManager, SelectionFollowsFallbackEntryToRealAnnouncement) {
  // Names the entry that is selected first and the announcement that follows, with the selection
  // expected after it.
  struct Case {
    std::string name;
    std::string fallback_id;
    std::optional<std::string> fallback_ipv4;
    std::string real_id;
    std::optional<std::string> real_ipv4;
    std::string expected_selection;
  };
  const std::vector<Case> cases = {
      {"keyed fallback", "tcp-10.0.0.5", "10.0.0.5", "abc", "10.0.0.5", "abc@10.0.0.5"},
      // A bare fallback id carries its address in the id itself.
      {"bare fallback", "tcp-10.0.0.5", std::nullopt, "abc", "10.0.0.5", "abc@10.0.0.5"},
      // Another address leaves the fallback entry in place, and the selection on it.
      {"other address", "tcp-10.0.0.5", "10.0.0.5", "abc", "10.0.0.6", "tcp-10.0.0.5@10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = fresh_phone();
    auto fallback_key =
        manager.ingest_discovery_envelope_at(announcement(c.fallback_id, c.fallback_ipv4, 0), 2000);
    ASSERT_TRUE(fallback_key);
    // Selecting enters Pairing, so the fallback entry is protected when the real announcement
    // arrives. That protection does not stop the real device from replacing it.
    ASSERT_TRUE(
        manager.select_candidate(fallback_key->key, ConnectionMethod::PairingCode, 2001, "123456"));

    auto event =
        manager.ingest_discovery_envelope_at(announcement(c.real_id, c.real_ipv4, 0), 2002);
    ASSERT_TRUE(event);
    // In the keyed case the address comes from the registry entry. In the bare case that entry has
    // none, so it is read out of the id behind its prefix.
    EXPECT_EQ(manager.session().selected_device_id, c.expected_selection);
    // The selection has to name an entry that exists, whether it moved or stayed.
    EXPECT_TRUE(manager.candidate(c.expected_selection));
    EXPECT_EQ(manager.state(), SessionState::Pairing);
  }
}

// A matching address alone is not enough to move the selection. Otherwise a second device
// announcing the same address could take over a peer that is still listed.
TEST(ConnectionManager, SelectionStaysWhenSelectedKeyIsStillHeld) {
  auto manager = fresh_phone();
  ASSERT_TRUE(manager.select_candidate(kDesk, ConnectionMethod::PairingCode, 1, std::nullopt));
  // Same address, other device: the selected entry is still in the table.
  ASSERT_TRUE(manager.ingest_discovery_envelope(announcement("other", "10.0.0.5", 1)));
  EXPECT_EQ(manager.session().selected_device_id, kDesk);
}

TEST(ConnectionManager, SelectionWithoutAddressIsNotMoved) {
  auto manager = fresh_phone();
  // Announced without an ipv4, so its key is the bare id "plain", with no '@' and no fallback
  // prefix.
  ASSERT_TRUE(manager.ingest_discovery_envelope(announcement("plain", std::nullopt, 1000)));
  ASSERT_TRUE(manager.select_candidate("plain", ConnectionMethod::QrCode, 1, std::nullopt));
  // Ending in Error removes the protection from the selected peer, so the pruning below can drop
  // it.
  manager.fail_with_error(some_error());
  // The fixture's two peers and "plain" were all seen at 1000, which makes them 19000 old against
  // a limit of 8000.
  ASSERT_EQ(manager.prune_stale_candidates(20000, 8000).size(), 3u);
  // Nothing in "plain" names an address, so no announcement can claim the selection.
  ASSERT_TRUE(manager.ingest_discovery_envelope(announcement("new", "10.0.0.5", 20000)));
  EXPECT_EQ(manager.session().selected_device_id, "plain");
}

TEST(ConnectionManager, SnapshotIsDeepCopyWithFixedKeyOrder) {
  ConnectionManager manager(protocol::mobile_device("p", "P", DevicePlatform::Ios));
  // The capability list is cut to one so that the expected text shows which method follows from
  // it. The sending time 7 turns up as lastSeenMs.
  ASSERT_TRUE(manager.ingest_discovery_envelope(
      announcement("d", "10.0.0.5", 7, {DeviceCapability::PairingCode})));
  ASSERT_TRUE(manager.select_candidate("d@10.0.0.5", ConnectionMethod::PairingCode, 8, "1"));
  ASSERT_TRUE(manager.apply_pairing_decision(true, "session-9", std::nullopt));
  ASSERT_TRUE(manager.apply_peer_message(protocol::ErrorMessage{
      "session-9", ErrorPayload{ErrorCode::AudioUnavailable, "no mic", false, std::nullopt}}));

  const auto snapshot = manager.snapshot();
  const std::string expected =
      R"({"localDevice":{"deviceId":"p","deviceName":"P","role":"mobile","platform":"ios",)"
      R"("appVersion":"0.1.0","protocolVersion":"0.1.0","locale":null,"capabilities":)"
      R"(["auto_discovery","qr_pairing","pairing_code","audio_capture","mute_control",)"
      R"("auto_reconnect"]},"discovery":{"localDevice":{"deviceId":"p","deviceName":"P",)"
      R"("role":"mobile","platform":"ios","appVersion":"0.1.0","protocolVersion":"0.1.0",)"
      R"("locale":null,"capabilities":["auto_discovery","qr_pairing","pairing_code",)"
      R"("audio_capture","mute_control","auto_reconnect"]},"candidates":[{"device":)"
      R"({"deviceId":"d@10.0.0.5","deviceName":"Desk","role":"desktop","platform":"macos",)"
      R"("appVersion":"0.1.0","protocolVersion":"0.1.0","locale":null,"capabilities":)"
      R"(["pairing_code"]},"network":{"kind":"lan_wifi","name":null,"ipv4":"10.0.0.5"},)"
      R"("services":{"controlPort":38218,"audioPort":38219,"videoPort":38220},)"
      R"("sessionState":"idle","availableMethods":["pairing_code"],"lastSeenMs":7}]},)"
      R"("session":{"state":"error","selectedDeviceId":"d@10.0.0.5","sessionId":"session-9",)"
      R"("method":"pairing_code","muted":false,"lastError":{"code":"audio_unavailable",)"
      R"("message":"no mic","retryable":false,"detail":null}}})";
  EXPECT_EQ(protocol::json::dump(encode(snapshot)), expected);

  // These calls change the state, the candidate list and the last error. A snapshot that shared
  // any of these with the manager would show it in the comparison that follows.
  manager.start_discovery(10);
  ASSERT_TRUE(manager.ingest_discovery_envelope(announcement("e", "10.0.0.6", 11)));
  manager.fail_with_error(some_error());
  EXPECT_EQ(protocol::json::dump(encode(snapshot)), expected);
  EXPECT_NE(manager.snapshot(), snapshot);
}

TEST(CoreError, KindsAndTextsAreDistinct) {
  using protocol::SessionState;
  // The two UnsupportedMethod entries differ in the method alone, so equality has to look at the
  // payload and not just at the kind.
  const std::vector<std::pair<CoreError, std::string>> cases = {
      {CoreError{CoreError::CandidateNotFound{"k"}}, "candidate `k` was not found"},
      {CoreError{CoreError::UnsupportedMethod{"k", ConnectionMethod::PairingCode}},
       "candidate `k` does not support method `PairingCode`"},
      {CoreError{CoreError::UnsupportedMethod{"k", ConnectionMethod::AutoDiscovery}},
       "candidate `k` does not support method `AutoDiscovery`"},
      {CoreError{CoreError::InvalidTransition{SessionState::Reconnecting, "set_muted"}},
       "invalid state transition from `Reconnecting` to `set_muted`"},
      {CoreError{CoreError::MissingSessionId{}}, "session id is not available"},
      {CoreError{CoreError::SessionMismatch{"a", "b"}},
       "message belongs to session `a`, expected `b`"},
      {CoreError{CoreError::Discovery{{discovery::DiscoveryError::Kind::SelfAnnouncement}}},
       "local device cannot announce itself as a remote candidate"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
    // The free function must agree with the member, as callers may use either.
    EXPECT_EQ(to_string(cases[i].first), cases[i].second);
    for (std::size_t j = 0; j < cases.size(); ++j) {
      // Compares all pairs in both directions: an error equals itself and none of the others.
      EXPECT_EQ(cases[i].first == cases[j].first, i == j);
    }
  }
}

}  // namespace
}  // namespace voxt::core
