// Pairing approval and code guessing through the command table of a real desktop back end (its
// own data directory, its session service on loopback). Phones are real phone-role application
// states where the phone's view matters; where many attempts from several addresses are needed,
// a raw control client speaks the pairing line itself from 127.0.0.x.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app_fixture.hpp"
#include "voxt_commands/connection_commands.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/media_commands.hpp"
#include "voxt_commands/settings.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;
using protocol::ErrorCode;
using protocol::SessionState;
using test_support::eventually;
using testing::json_of;
using Json = nlohmann::json;

// One attempt from `source` (a 127.0.0.x address): connect, send a pairing request, read the
// decision line. Nullopt when no decision came within 2 s.
std::optional<protocol::PairingDecision> ask_raw(const std::string& source, std::uint16_t port,
                                                 protocol::ConnectionMethod method,
                                                 std::optional<std::string> code) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<protocol::PairingDecision> decision;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    const auto line =
        *protocol::Envelope::to_json(protocol::Envelope::make(
            net::wall_clock_ms(),
            protocol::PairingRequest{method,
                                     protocol::mobile_device("raw-" + source, "Raw Phone",
                                                             protocol::DevicePlatform::Linux),
                                     std::move(code)})) +
        "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    // A reply may arrive in pieces, so bytes are gathered until the first newline. The 2000 ms
    // apply to each wait, not to the whole read: every piece received starts a new wait.
    while (got.find('\n') == std::string::npos && ::poll(&ready, 1, 2000) > 0) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // Just the first line is looked at. If it is not a valid envelope, or holds some other
    // message, the result stays empty.
    if (const auto end = got.find('\n'); end != std::string::npos) {
      if (auto envelope = protocol::Envelope::from_json(got.substr(0, end))) {
        if (const auto* d = std::get_if<protocol::PairingDecision>(&envelope->body)) {
          decision = *d;
        }
      }
    }
  }
  ::close(fd);
  // An empty result also covers a failed bind or connect, so callers assert that there is a result
  // before they look into it.
  return decision;
}

// Each test gets a fresh directory and back end, so lockouts, codes and settings from one test
// cannot reach the next.
class PairingApproval : public ::testing::Test {
 protected:
  // PULSE_SERVER is set before the back end starts and names a socket that does not exist, so a
  // PulseAudio client in this process finds no sound server and the tests do not depend on the
  // machine's audio.
  void SetUp() override {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/voxt-no-server", 1);
    dir_ = testing::make_temp_dir("approval");
    app_ = testing::start(dir_ / "desk");
    ASSERT_NE(app_, nullptr);
    // This is a snapshot from the start of the test. The ports and the first pairing code are read
    // from it later, but a code drawn during the test does not show up here.
    info_ = json_of(*call("get_connection_info", nullptr));
  }
  void TearDown() override {
    // The order matters: the phones go while the desktop is still up, and the directory is removed
    // once the back end that keeps its data there is gone.
    phones_.clear();
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A refused command comes back as the error side of the result. Tests that expect a refusal
  // check the result itself; the others dereference it directly.
  std::expected<CommandResult, DispatchError> call(std::string_view name, const Json& args) {
    return CommandDispatcher(*app_).invoke(name, args);
  }
  std::uint16_t port() const { return info_["controlPort"].get<std::uint16_t>(); }
  // Without a code the URI has no code parameter. The phone then asks with the method
  // auto_discovery, and with approval required that request is held for the user.
  std::string qr(std::optional<std::string> code = std::nullopt) const {
    return "voxtrel://connect?ip=127.0.0.1&controlPort=" + info_["controlPort"].dump() +
           "&audioPort=" + info_["audioPort"].dump() + (code ? "&code=" + *code : "");
  }
  // The states are held through pointers, so a returned reference stays valid when a second phone
  // makes the vector grow. It ends with phones_.clear().
  commands::AppState& phone(const std::string& name) {
    auto state = commands::create_app_state(
        protocol::mobile_device("phone-" + name, name, protocol::DevicePlatform::Android),
        "000000");
    EXPECT_TRUE(state) << state.error();
    phones_.push_back(std::move(*state));
    return *phones_.back();
  }
  static protocol::SessionState state_of(commands::AppState& phone) {
    return phone.connection.lock()->state();
  }
  static std::optional<protocol::ErrorPayload> error_of(commands::AppState& phone) {
    return phone.connection.lock()->session().last_error;
  }
  // The held request, once the desktop shows it.
  CommandJson pending() {
    CommandJson found;
    // The request reaches the desktop over a socket some time after the phone starts connecting,
    // so this polls. On a timeout the failure is recorded and a null value is returned.
    EXPECT_TRUE(eventually([&] {
      found = json_of(*call("get_pending_pairing", nullptr));
      return !found.is_null();
    }));
    return found;
  }
  SessionState desk_state() { return app_->state().connection.lock()->state(); }

  std::filesystem::path dir_;
  std::unique_ptr<DesktopApp> app_;
  CommandJson info_;
  std::vector<std::unique_ptr<commands::AppState>> phones_;
};

TEST_F(PairingApproval, AllowPairsThePhoneThatWaited) {
  EXPECT_EQ(json_of(*call("get_pairing_approval_required", nullptr)), true);
  EXPECT_TRUE(json_of(*call("get_pending_pairing", nullptr)).is_null());
  auto& p = phone("Pixel");
  // Success here means only that the attempt has begun. The outcome shows up later in the phone's
  // session state or last error.
  ASSERT_TRUE(commands::connect_with_qr_uri(p, qr()));
  const auto held = pending();
  EXPECT_EQ(held["deviceId"], "phone-Pixel");
  EXPECT_EQ(held["deviceName"], "Pixel");
  EXPECT_EQ(held["platform"], "android");
  EXPECT_EQ(held["address"], "127.0.0.1");
  EXPECT_EQ(held["method"], "auto_discovery");
  EXPECT_LT(held["waitedMs"].get<std::uint64_t>(), 30'000U);
  // Nothing is decided while the user looks: the phone sees a pairing that goes on.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state_of(p), SessionState::Pairing);
  EXPECT_TRUE(commands::may_await_desktop_approval(p.connection.lock()->session()));
  // A held request does not occupy the desktop's session, which leaves Idle only once a phone is
  // let in.
  EXPECT_EQ(desk_state(), SessionState::Idle);

  ASSERT_TRUE(call("answer_pending_pairing", {{"pendingId", held["pendingId"]}, {"allow", true}}));
  EXPECT_TRUE(eventually([&] { return state_of(p) == SessionState::Connected; }));
  EXPECT_EQ(desk_state(), SessionState::Connected);
  EXPECT_TRUE(json_of(*call("get_pending_pairing", nullptr)).is_null());
  // The allowed phone's audio is taken at once, as after any pairing.
  ASSERT_TRUE(commands::start_audio_stream(p, commands::StartAudioStreamPayload{48000, 1, 480}));
  ASSERT_TRUE(
      commands::send_audio_chunk(p, commands::SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAAA"}));
  EXPECT_TRUE(eventually([&] {
    // One chunk was sent, so the count must reach exactly 1.
    return json_of(*call("get_audio_status", nullptr))["framesReceived"] == 1;
  })) << "the allowed phone's audio connection was refused";
  // Answered once: the same id again is stale.
  const auto again =
      call("answer_pending_pairing", {{"pendingId", held["pendingId"]}, {"allow", false}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DispatchFailure::command_error);
  EXPECT_EQ(desk_state(), SessionState::Connected);
}

TEST_F(PairingApproval, DenyRefusesThePhoneAndItsAddressForAMinute) {
  auto& p = phone("Stranger");
  ASSERT_TRUE(commands::connect_with_qr_uri(p, qr()));
  const auto held = pending();
  // A stale or made-up id changes nothing.
  const auto wrong =
      call("answer_pending_pairing", {{"pendingId", "pairing-0-0"}, {"allow", true}});
  // The made-up id came with allow set to true, so if the id were not compared, the phone would
  // now be connected.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, DispatchFailure::command_error);
  EXPECT_EQ(json_of(*call("get_pending_pairing", nullptr))["pendingId"], held["pendingId"]);
  EXPECT_EQ(state_of(p), SessionState::Pairing);
  // Arguments of the wrong type are refused before anything runs.
  EXPECT_EQ(call("answer_pending_pairing", {{"pendingId", held["pendingId"]}, {"allow", "no"}})
                .error()
                .kind,
            DispatchFailure::bad_arguments);

  // The real id still works here, which shows that the two failed answers did not use up the
  // request.
  ASSERT_TRUE(call("answer_pending_pairing", {{"pendingId", held["pendingId"]}, {"allow", false}}));
  ASSERT_TRUE(eventually([&] { return error_of(p).has_value(); }));
  const auto error = *error_of(p);
  EXPECT_EQ(error.code, ErrorCode::PairingRejected);
  EXPECT_EQ(error.message, "Pairing was rejected by peer.");
  EXPECT_TRUE(error.retryable);
  // Denied, timed out and replaced requests share the code PairingRejected; the detail is what
  // tells them apart.
  EXPECT_EQ(error.detail, "denied");
  EXPECT_EQ(desk_state(), SessionState::Idle);

  // The same address asks again at once: refused without bothering the user.
  const auto asked = ask_raw("127.0.0.1", port(), protocol::ConnectionMethod::QrCode, {});
  // This attempt used another device id and another method than the denied phone, so the refusal
  // can rest only on the shared address 127.0.0.1.
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->accepted);
  EXPECT_EQ(asked->error->detail, "denied");
  EXPECT_TRUE(json_of(*call("get_pending_pairing", nullptr)).is_null());
  // Another address is asked about as usual.
  std::optional<protocol::PairingDecision> other;
  // ask_raw blocks while it waits for a decision, so it runs on its own thread and the test can
  // look at the held request while that connection is still open.
  std::thread asker(
      [&] { other = ask_raw("127.0.0.2", port(), protocol::ConnectionMethod::AutoDiscovery, {}); });
  EXPECT_EQ(pending()["address"], "127.0.0.2");
  // The join must also come before the read of the result, which the thread writes through a
  // captured reference.
  asker.join();  // no decision within 2 s: the request is still held
  EXPECT_FALSE(other);
}

TEST_F(PairingApproval, UnansweredRequestTimesOut) {
  // The wait is shortened before the phone connects so that it applies to this request. It must
  // still be long enough for pending() to see the request before it expires.
  app_->state().control.lock()->set_approval_wait_ms(400);
  auto& p = phone("Slow");
  ASSERT_TRUE(commands::connect_with_qr_uri(p, qr()));
  const auto held = pending();
  ASSERT_TRUE(eventually([&] { return error_of(p).has_value(); }));
  EXPECT_EQ(error_of(p)->code, ErrorCode::PairingRejected);
  EXPECT_EQ(error_of(p)->detail, "timed out");
  EXPECT_TRUE(json_of(*call("get_pending_pairing", nullptr)).is_null());
  // An allow that comes after the timeout is refused and cannot bring the phone in.
  EXPECT_FALSE(call("answer_pending_pairing", {{"pendingId", held["pendingId"]}, {"allow", true}}));
  EXPECT_EQ(desk_state(), SessionState::Idle);
  EXPECT_EQ(app_->state().control.lock()->peer(), nullptr);
}

TEST_F(PairingApproval, RightCodeTakesTheHeldRequestsPlace) {
  auto& stranger = phone("Stranger");
  ASSERT_TRUE(commands::connect_with_qr_uri(stranger, qr()));
  const auto held = pending();
  auto& owner = phone("Owner");
  ASSERT_TRUE(commands::connect_with_qr_uri(owner, qr(info_["pairingCode"].get<std::string>())));
  // Nobody answers for this phone: the right code connects it even though approval is required.
  EXPECT_TRUE(eventually([&] { return state_of(owner) == SessionState::Connected; }));
  ASSERT_TRUE(eventually([&] { return error_of(stranger).has_value(); }));
  EXPECT_EQ(error_of(stranger)->code, ErrorCode::PairingRejected);
  EXPECT_EQ(error_of(stranger)->detail, "replaced");
  EXPECT_TRUE(json_of(*call("get_pending_pairing", nullptr)).is_null());
  EXPECT_FALSE(call("answer_pending_pairing", {{"pendingId", held["pendingId"]}, {"allow", true}}));
  EXPECT_EQ(desk_state(), SessionState::Connected);
  EXPECT_EQ(app_->state().connection.lock()->session().selected_device_id, "phone-Owner@127.0.0.1");
}

TEST_F(PairingApproval, FiveWrongCodesLockTheAddressOutAndTwentyDrawANewCode) {
  const auto code = info_["pairingCode"].get<std::string>();
  // The wrong code must differ from the real one whatever was drawn: if the code is 000000, 111111
  // is used instead.
  const auto wrong = code == "000000" ? std::string("111111") : std::string("000000");
  const auto try_code = [&](const std::string& source, const std::string& typed) {
    return ask_raw(source, port(), protocol::ConnectionMethod::PairingCode, typed);
  };
  for (int i = 0; i < 5; ++i) {
    const auto refused = try_code("127.0.0.9", wrong);
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->error->code, ErrorCode::InvalidPairingCode);
  }
  // Locked out: even the right code and a request without one are refused.
  const auto locked = try_code("127.0.0.9", code);
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->accepted);
  EXPECT_EQ(locked->error->code, ErrorCode::InvalidPairingCode);
  EXPECT_EQ(locked->error->message, "The pairing code is invalid or expired.");
  EXPECT_EQ(
      ask_raw("127.0.0.9", port(), protocol::ConnectionMethod::AutoDiscovery, {})->error->code,
      ErrorCode::InvalidPairingCode);
  // The request without a code was refused outright and not held for the user.
  EXPECT_TRUE(json_of(*call("get_pending_pairing", nullptr)).is_null());

  // Fifteen more from other addresses (four each, none locked out) spend the code.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(try_code("127.0.1." + std::to_string(1 + i / 4), wrong)) << i;
  }
  // The code is asked for again because info_ still holds the old one.
  const auto fresh = json_of(*call("get_connection_info", nullptr))["pairingCode"];
  EXPECT_NE(fresh, code);
  EXPECT_EQ(fresh, app_->state().pairing_code());
  // The old and the new code are tried from two addresses not used before, so no earlier lockout
  // can affect either result.
  const auto old = try_code("127.0.2.1", code);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->accepted);
  const auto paired = try_code("127.0.2.2", fresh.get<std::string>());
  ASSERT_TRUE(paired);
  EXPECT_TRUE(paired->accepted);
}

TEST_F(PairingApproval, TheSettingIsKeptInSettingsJsonAndReadAtStart) {
  const auto file = dir_ / "desk" / "settings.json";
  ASSERT_TRUE(call("set_pairing_approval_required", {{"required", false}}));
  EXPECT_EQ(json_of(*call("get_pairing_approval_required", nullptr)), false);
  {
    // The last argument makes the parser return a discarded value for broken text instead of
    // throwing.
    std::ifstream in(file);
    const auto stored = Json::parse(in, nullptr, false);
    EXPECT_EQ(stored["pairingApprovalRequired"], false) << stored.dump();
  }
  // Off: a phone without the code pairs at once.
  auto& p = phone("Trusted");
  ASSERT_TRUE(commands::connect_with_qr_uri(p, qr()));
  EXPECT_TRUE(eventually([&] { return state_of(p) == SessionState::Connected; }));
  // The reference p is dangling from here on.
  phones_.clear();

  // A restart reads it back; unknown keys of the file survive a later write.
  app_.reset();
  {
    // The file is rewritten while no back end is running, and the inner block closes the stream so
    // that the text is on disk before the next start reads it.
    std::ofstream out(file);
    out << R"({"pairingApprovalRequired": false, "futureKey": 7})";
  }
  // Starting again on the same directory stands for a restart. info_ is not refreshed, so port()
  // and qr() would still give the values of the earlier run.
  app_ = testing::start(dir_ / "desk");
  ASSERT_NE(app_, nullptr);
  EXPECT_EQ(json_of(*call("get_pairing_approval_required", nullptr)), false);
  ASSERT_TRUE(call("set_pairing_approval_required", {{"required", true}}));
  std::ifstream in(file);
  const auto stored = Json::parse(in, nullptr, false);
  EXPECT_EQ(stored["pairingApprovalRequired"], true);
  EXPECT_EQ(stored["futureKey"], 7);
  // The back end runs inside the test process, so getpid() gives the number that a temporary file
  // of its own would carry. None may be left after the write.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp-" + std::to_string(::getpid())));
}

TEST(DesktopSettings, MissingBrokenAndPartialFiles) {
  const auto dir = testing::make_temp_dir("settings");
  const auto file = dir / "sub" / "settings.json";
  // A missing file, here even with a missing parent directory, is no error and gives the defaults.
  EXPECT_EQ(commands::load_settings(file), commands::DesktopSettings{});
  EXPECT_TRUE(commands::load_settings(file)->pairing_approval_required);
  std::filesystem::create_directories(file.parent_path());
  // The second value is the setting expected after loading, or nullopt where loading must fail. An
  // absent key or one of the wrong type falls back to true, while text that is cut off or is not
  // an object is an error.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"{}", true},
      {R"({"pairingApprovalRequired": "no"})", true},
      {R"({"pairingApprovalRequired": false})", false},
      {"[false]", std::nullopt},
      {"{\"pairingApprovalRequired\": fal", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The temporary stream is closed at the end of this statement, so the load below sees the full
    // text. Opening it also empties the file left by the previous case.
    std::ofstream(file) << text;
    const auto loaded = commands::load_settings(file);
    ASSERT_EQ(loaded.has_value(), expected.has_value());
    if (loaded) {
      EXPECT_EQ(loaded->pairing_approval_required, *expected);
    }
  }
  // A broken file is replaced by a whole one.
  ASSERT_TRUE(commands::save_settings(file, commands::DesktopSettings{false}));
  // The value false differs from the default, so it can only have come from the saved file.
  EXPECT_EQ(commands::load_settings(file)->pairing_approval_required, false);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voxt::app
