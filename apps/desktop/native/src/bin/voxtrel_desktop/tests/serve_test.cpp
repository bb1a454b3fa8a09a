// The browser mode of the real program with the real back end, over real HTTP on loopback
// (inside the test's private network namespace): the token, the Host/Origin checks, every
// status code, the preview bytes, calls queued behind pairing by code, the ports, the phone
// role, and phones that go without a disconnect, over TCP and as browser phones (WebSocket).
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>

#include "test_env.hpp"
#include "voxt_browser_phone_testing/ws_client.hpp"
#include "voxt_test_support/http_invoke.hpp"
#include "voxt_test_support/subprocess.hpp"

namespace voxt::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;

struct Served {
  std::unique_ptr<Subprocess> process;
  int port = 0;
  std::string token;
};

// Starts the program with `arguments` and reads its one line about where it serves.
Served start(const std::string& arguments) {
  Served served;
  served.process = std::make_unique<Subprocess>(std::vector<std::string>{
      "/bin/sh", "-c", std::string("exec '") + VOXTREL_DESKTOP_PATH + "' " + arguments + " 2>&1"});
  if (!served.process->wait_for_output("#token=", 30s))
    return served;
  served.process->wait_for_output("\n", 1s);
  std::smatch match;
  const std::string output = served.process->output();
  static const std::regex line(
      R"(Voxtrel is serving on http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
  if (std::regex_search(output, match, line)) {
    served.port = std::stoi(match[1]);
    served.token = match[2];
  }
  return served;
}

// A phone's pairing request by code, as the control channel carries it.
nlohmann::json pairing_request(const std::string& device_id, const std::string& code) {
  return {{"type", "pairing_request"},
          {"method", "pairing_code"},
          {"code", code},
          {"device",
           {{"deviceId", device_id},
            {"deviceName", "Raw Phone"},
            {"role", "mobile"},
            {"platform", "android"},
            {"appVersion", "0.1.0"},
            {"protocolVersion", "0.1.0"},
            {"locale", nullptr},
            {"capabilities", {"pairing_code"}}}}};
}

std::string envelope_text(const nlohmann::json& body) {
  return nlohmann::json{{"requestId", nullptr}, {"sentAtMs", 1700000000000}, {"body", body}}.dump();
}

// A phone that speaks the control channel in raw lines over loopback.
class RawPhone {
 public:
  explicit RawPhone(int port = 38218) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPhone() { close(); }
  RawPhone(const RawPhone&) = delete;
  RawPhone& operator=(const RawPhone&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  void send(const nlohmann::json& body) {
    const std::string line = envelope_text(body) + "\n";
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }
  void pair(const std::string& device_id, const std::string& code) {
    send(pairing_request(device_id, code));
  }
  // The next line's body, or nullopt when none came within `limit` or the desktop closed.
  std::optional<nlohmann::json> read(std::chrono::milliseconds limit = 3s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        auto body = nlohmann::json::parse(pending_.substr(0, end))["body"];
        pending_.erase(0, end + 1);
        return body;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  bool closed_by_desktop() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home_ = std::make_unique<testing::PrivateHome>(); }
  static void TearDownTestSuite() { home_.reset(); }

  httplib::Result invoke(const Served& served, const std::string& command, const std::string& body,
                         httplib::Headers headers = {}) {
    return test_support::invoke_over_http(served.port, served.token, command, body,
                                          std::move(headers));
  }

  // The session of the back end's snapshot once its state is `state`, or the last one seen
  // when `limit` passes first.
  nlohmann::json session_once(const Served& served, std::string_view state,
                              std::chrono::milliseconds limit) {
    nlohmann::json session;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    do {
      if (const auto snapshot = invoke(served, "get_core_snapshot", ""); snapshot) {
        session = nlohmann::json::parse(snapshot->body)["session"];
        if (session["state"] == state) {
          break;
        }
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return session;
  }

  // A browser phone that opened the phone page's WebSocket and paired by code; null when it
  // was refused.
  static std::unique_ptr<browser_phone::testing::Client> browser_phone(
      int port, const std::string& code, const std::string& device_id) {
    auto client = std::make_unique<browser_phone::testing::Client>(port);
    if (client->open_websocket() ||
        client->send(envelope_text(pairing_request(device_id, code)), false)) {
      return nullptr;
    }
    const auto decision = client->receive();
    if (!decision || nlohmann::json::parse(*decision)["body"]["accepted"] != true) {
      return nullptr;
    }
    return client;
  }

  static inline std::unique_ptr<testing::PrivateHome> home_;
};

TEST_F(ServeTest, CommandsOverHttpWithTheirStatusCodes) {
  const Served served = start("--serve");
  ASSERT_GT(served.port, 0) << served.process->output();
  EXPECT_EQ(served.port, 38221);  // free in the test's own namespace
  const std::string host = "127.0.0.1:" + std::to_string(served.port);

  const auto overview = invoke(served, "app_overview", "");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  const auto value = nlohmann::json::parse(overview->body);
  EXPECT_EQ(value["appName"], "Voxtrel");
  EXPECT_EQ(value["targetPlatform"], "linux");
  EXPECT_EQ(invoke(served, "app_overview", "{}")->status, 200);

  test_support::expect_statuses(
      served.port, served.token,
      {
          {"no token", "app_overview", "", {{"Authorization", ""}}, 401},
          {"another run's token",
           "app_overview",
           "",
           {{"Authorization", "Bearer " + std::string(64, '0')}},
           401},
          {"rebinding name",
           "app_overview",
           "",
           {{"Host", "attacker.example:" + std::to_string(served.port)}},
           403},
          {"foreign page", "app_overview", "", {{"Origin", "http://attacker.example"}}, 403},
          {"this page", "app_overview", "", {{"Origin", "http://" + host}}, 200},
          {"unknown command", "no_such_command", "{}", {}, 404},
          {"out of range", "set_input_gain_percent", R"({"percent":70000})", {}, 400},
          {"negative", "set_input_gain_percent", R"({"percent":-1})", {}, 400},
          {"command's error", "open_app_settings", "", {}, 400},
      });
  // The error record of the real back end: its text, code and values.
  const auto refused = nlohmann::json::parse(invoke(served, "open_app_settings", "")->body);
  EXPECT_EQ(refused["error"], "当前平台不支持打开应用设置页。");
  EXPECT_EQ(refused["code"], "no_app_settings");
  EXPECT_EQ(refused["params"], nlohmann::json::object());
  const auto unknown = nlohmann::json::parse(invoke(served, "no_such_command", "{}")->body);
  EXPECT_EQ(unknown["code"], "unknown_command");
  EXPECT_EQ(unknown["params"]["name"], "no_such_command");
  const auto nothing = invoke(served, "activate_ios_audio_session", "");
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(nothing->body, "null");
  EXPECT_EQ(invoke(served, "request_ios_microphone_permission", "")->body, "true");

  // No camera yet: the preview answers 8 bytes or fewer, raw.
  for (const char* body : {"", R"({"afterSequence":null})", R"({"afterSequence":5})"}) {
    const auto preview = invoke(served, "get_video_preview", body);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200) << body;
    EXPECT_EQ(preview->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_LE(preview->body.size(), 8u);
  }

  // The page itself needs no token.
  httplib::Client browser("127.0.0.1", served.port);
  const auto page = browser.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(browser.Get("/", {{"Host", "attacker.example"}})->status, 403);

  served.process->signal(SIGTERM);
  EXPECT_EQ(served.process->wait(10s), 0);
}

TEST_F(ServeTest, CallsQueueInOrderBehindPairingByCode) {
  const Served served = start("--serve");
  ASSERT_GT(served.port, 0) << served.process->output();
  const auto started = std::chrono::steady_clock::now();
  const auto timed = [&](std::string command) {
    const auto response = invoke(
        served, command, command == "connect_with_pairing_code" ? R"({"code":"000000"})" : "");
    return std::pair{response ? response->status : -1, std::chrono::steady_clock::now() - started};
  };
  auto pairing = std::async(std::launch::async, timed, "connect_with_pairing_code");
  std::this_thread::sleep_for(300ms);
  auto snapshot = std::async(std::launch::async, timed, "get_core_snapshot");
  std::this_thread::sleep_for(50ms);
  auto overview = std::async(std::launch::async, timed, "app_overview");
  // The shell's own answers do not wait behind the command.
  const auto [shell_status, shell_at] = timed("shell_is_maximized");
  const auto [pairing_status, pairing_at] = pairing.get();
  const auto [snapshot_status, snapshot_at] = snapshot.get();
  const auto [overview_status, overview_at] = overview.get();
  EXPECT_EQ(pairing_status, 400);  // nobody to pair with in a namespace of its own
  EXPECT_EQ(snapshot_status, 200);
  EXPECT_EQ(overview_status, 200);
  EXPECT_EQ(shell_status, 200);
  EXPECT_GE(pairing_at, 3000ms);  // the discovery wait
  EXPECT_LT(shell_at, 2000ms);
  EXPECT_GE(snapshot_at, 3000ms);
  EXPECT_GE(overview_at, 3000ms);
}

// With no page open at all the back end still serves phones on its own: pairing by code, mute,
// disconnect, and a phone that died, which frees the slot for the next. The code is read once
// before any phone comes; nothing is called while the phones work.
TEST_F(ServeTest, TheBackEndServesPhonesWithNoPageOpen) {
  const Served served = start("--serve");
  ASSERT_GT(served.port, 0) << served.process->output();
  const auto info = invoke(served, "get_connection_info", "");
  ASSERT_TRUE(info);
  const auto code = nlohmann::json::parse(info->body)["pairingCode"].get<std::string>();

  RawPhone phone;
  ASSERT_TRUE(phone.connected());
  phone.pair("raw-phone-1", code);
  const auto decision = phone.read();
  ASSERT_TRUE(decision) << served.process->output();
  EXPECT_EQ((*decision)["type"], "pairing_decision");
  ASSERT_EQ((*decision)["accepted"], true) << decision->dump();
  const auto session_id = (*decision)["session_id"].get<std::string>();
  EXPECT_EQ((*phone.read())["type"], "connection_state_changed");

  phone.send({{"type", "mute_changed"}, {"session_id", session_id}, {"muted", true}});
  ASSERT_TRUE(served.process->wait_for_output("muted=true", 3s)) << served.process->output();
  phone.send({{"type", "disconnect"}, {"session_id", session_id}, {"reason", "manual_disconnect"}});
  // The desktop applies the disconnect and closes the connection by itself.
  EXPECT_EQ(phone.read(), std::nullopt);
  EXPECT_TRUE(phone.closed_by_desktop()) << served.process->output();

  // A phone that pairs and dies without a word: its end frees the desktop for the next one.
  // Over TCP that is a lost control connection, told in the user's language by its code.
  {
    RawPhone dying;
    dying.pair("raw-phone-2", code);
    ASSERT_EQ((*dying.read())["accepted"], true);
  }
  const auto lost = session_once(served, "error", 5s);
  EXPECT_EQ(lost["state"], "error") << lost.dump();
  EXPECT_EQ(lost["lastError"]["message"], "与对端的控制连接已断开，请重新连接。");
  EXPECT_EQ(lost["lastErrorCode"], "control_lost");
  EXPECT_EQ(lost["lastErrorParams"], nlohmann::json::object());
  bool accepted = false;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!accepted && std::chrono::steady_clock::now() < give_up) {
    RawPhone attempt;
    attempt.pair("raw-phone-3", code);
    const auto answer = attempt.read();
    accepted = answer && (*answer)["accepted"] == true;
    if (!accepted) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(accepted) << served.process->output();

  served.process->signal(SIGTERM);
  EXPECT_EQ(served.process->wait(10s), 0);
}

// A browser phone whose tab closes, or that falls silent, left: the desktop waits again, with
// the code, for the next phone (the page's own reconnect is one), and says why in the user's
// language (the notice's code).
TEST_F(ServeTest, ABrowserPhoneThatLeavesWithoutADisconnectFreesTheDesktop) {
  const Served served = start("--serve");
  ASSERT_GT(served.port, 0) << served.process->output();
  const auto info = nlohmann::json::parse(invoke(served, "get_connection_info", "")->body);
  const auto code = info["pairingCode"].get<std::string>();
  ASSERT_TRUE(info["browserPhonePort"].is_number()) << info.dump();
  const int port = info["browserPhonePort"].get<int>();
  const auto expect_left = [](const nlohmann::json& session) {
    EXPECT_EQ(session["state"], "disconnected") << session.dump();
    EXPECT_EQ(session["lastError"]["message"], "手机已离开，正在等待下一台手机连接。");
    EXPECT_EQ(session["lastErrorCode"], "phone_left");
    EXPECT_EQ(session["lastErrorParams"], nlohmann::json::object());
  };

  // The tab closes: the browser's close frame, then nothing.
  {
    auto tab = browser_phone(port, code, "web-phone-1");
    ASSERT_NE(tab, nullptr) << served.process->output();
    EXPECT_EQ(session_once(served, "connected", 3s)["state"], "connected");
    EXPECT_FALSE(tab->close_tab());
  }
  expect_left(session_once(served, "disconnected", 5s));
  EXPECT_EQ(nlohmann::json::parse(invoke(served, "get_connection_info", "")->body)["pairingCode"],
            code);

  // The same page connects again and pairs; then its phone goes away without a word (no
  // message, no answer to the pings).
  auto again = browser_phone(port, code, "web-phone-1");
  ASSERT_NE(again, nullptr) << served.process->output();
  const auto silent_since = std::chrono::steady_clock::now();
  const auto paired = session_once(served, "connected", 3s);
  EXPECT_EQ(paired["state"], "connected");
  EXPECT_EQ(paired["lastErrorCode"], nullptr);
  const auto freed = session_once(served, "disconnected", 20s);
  const auto took = std::chrono::steady_clock::now() - silent_since;
  expect_left(freed);
  RecordProperty(
      "silent_phone_freed_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 14s) << "a phone is not cut off before its 15 s of silence";
  EXPECT_LT(took, 16500ms);

  auto next = browser_phone(port, code, "web-phone-2");
  EXPECT_NE(next, nullptr) << served.process->output();
  EXPECT_EQ(session_once(served, "connected", 3s)["lastErrorCode"], nullptr);

  served.process->signal(SIGTERM);
  EXPECT_EQ(served.process->wait(10s), 0);
}

TEST_F(ServeTest, PortsAndThePhoneRole) {
  const Served first = start("--serve");
  ASSERT_EQ(first.port, 38221) << first.process->output();
  // The default port taken: another one, printed in the line.
  const Served second = start("--serve --phone");
  ASSERT_GT(second.port, 0) << second.process->output();
  EXPECT_NE(second.port, 38221);
  EXPECT_NE(second.token, first.token);
  const auto overview = nlohmann::json::parse(invoke(second, "app_overview", "")->body);
  EXPECT_EQ(overview["targetPlatform"], "ios");
  first.process->signal(SIGTERM);
  second.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait(10s), 0);
  EXPECT_EQ(second.process->wait(10s), 0);

  // A given port that is taken (here by the test itself, so that the back end's own ports are
  // free) ends the program with a clear text.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int reuse = 1;  // the earlier runs' connections may still linger on the port
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(38221);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Subprocess taken({"/bin/sh", "-c",
                    std::string("exec '") + VOXTREL_DESKTOP_PATH + "' --serve --port 38221 2>&1"});
  EXPECT_EQ(taken.wait(30s), 1);
  EXPECT_TRUE(taken.output_contains("127.0.0.1:38221")) << taken.output();
  EXPECT_FALSE(taken.output_contains("serving on"));
  ::close(holder);
}

}  // namespace
}  // namespace voxt::desktop
