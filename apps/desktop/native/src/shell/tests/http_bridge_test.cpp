// The browser mode's HTTP surface with real requests over loopback, against an invoker of the
// test's own that behaves like the dispatcher: the order of the checks, each status, the raw
// preview bytes, and commands queued behind a slow one.
#include "voxt_shell/http_bridge.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/http_invoke.hpp"
#include "voxt_version/version.hpp"

namespace voxt::shell {
namespace {

using namespace std::chrono_literals;

// The page and its table have static storage because a bridge keeps a reference to the table, not
// a copy.
const std::uint8_t kIndex[] = {'<', 'p', '>', 'h', 'i'};
const Asset kFiles[] = {{"/index.html", kIndex}};
const AssetTable kPage{kFiles, PageKind::test};

// A few commands with the dispatcher's failure kinds.
// "slow" runs until the test opens its gate.
CommandOutcome fake_dispatch(std::string_view name, const nlohmann::json& arguments,
                             std::mutex& mutex, std::vector<std::string>& order,
                             const std::shared_future<void>& slow_gate) {
  {
    // The lock covers only the recording. Held through "slow", it would block started() and the
    // test could not see that the command had begun.
    std::lock_guard lock(mutex);
    order.emplace_back(name);
  }
  if (name == "echo")
    return command_result::CommandResult{command_result::CommandJson(arguments)};
  if (name == "nothing")
    return command_result::CommandResult{command_result::CommandJson(nullptr)};
  if (name == "slow") {
    slow_gate.wait();
    return command_result::CommandResult{command_result::CommandJson("slow")};
  }
  if (name == "set_input_gain_percent") {
    // The order matters: the key must be known to exist before it is read from a const object. -1
    // fails the unsigned test and 70000 fails the range test.
    if (!arguments.is_object() || !arguments.contains("percent") ||
        !arguments["percent"].is_number_unsigned() || arguments["percent"] > 65535) {
      return std::unexpected(command_result::DispatchError::of(
          command_result::DispatchFailure::bad_arguments,
          user_text::user_text("bad_arguments", {{"detail", "invalid args `percent`"}})));
    }
    return command_result::CommandResult{
        command_result::CommandJson{{"inputGainPercent", arguments["percent"]}}};
  }
  if (name == "open_app_settings") {
    return std::unexpected(command_result::DispatchError::of(
        command_result::DispatchFailure::command_error, user_text::user_text("no_app_settings")));
  }
  if (name == "connect_with_qr_uri") {
    return std::unexpected(
        command_result::DispatchError::of(command_result::DispatchFailure::command_error,
                                          user_text::user_text("qr_bad_port", {{"value", "x"}})));
  }
  if (name == "get_video_preview") {
    // A caller that already has sequence 7 gets empty bytes, which is a success and not an error.
    if (arguments.is_object() && arguments.contains("afterSequence") &&
        arguments["afterSequence"] == 7) {
      return command_result::CommandResult{command_result::CommandBytes{}};
    }
    // The zero bytes and the 0xFF would not survive handling as a C string or as UTF-8 text, so
    // they show whether the body is passed on raw.
    return command_result::CommandResult{
        command_result::CommandBytes{{7, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD8, 0x00, 0xFF}}};
  }
  return std::unexpected(
      command_result::DispatchError::of(command_result::DispatchFailure::not_found,
                                        user_text::user_text("unknown_command", {{"name", name}})));
}

// Runs a bridge on its own thread with a fake dispatcher behind it. Members are destroyed in
// reverse order, so the bridge goes before the shell, the window and the command thread it refers
// to. The mutex, the order list and the gate are declared before the command thread because its
// invoker uses them.
class HttpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(BridgeLimits{}); }
  // Kept apart from SetUp so that a derived fixture can choose the limits before anything is
  // bound.
  void start(BridgeLimits limits) {
    auto bridge =
        HttpBridge::bind(kPage, commands_, shell_, {std::nullopt, "secret-token", limits});
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    bridge_ = std::move(*bridge);
    // run blocks until stop, so it needs a thread of its own. The port is already known from bind.
    serving_ = std::thread([this] { bridge_->run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    client_->set_read_timeout(10);
  }
  // The gate opens first, then stop makes run return, then the thread is joined. The two checks
  // cover a start that failed before the bridge or the thread existed.
  void TearDown() override {
    open_slow_gate();  // a failed test must not leave the command thread waiting
    if (bridge_)
      bridge_->stop();
    if (serving_.joinable())
      serving_.join();
  }

  httplib::Result invoke(const std::string& command, const std::string& body,
                         httplib::Headers headers = {}) {
    return test_support::invoke_over_http(bridge_->port(), "secret-token", command, body,
                                          std::move(headers));
  }

  void open_slow_gate() {
    // Both a test and TearDown may open the gate. The exchange lets only the first call set the
    // promise, since setting it twice throws.
    if (!slow_gate_open_.exchange(true))
      open_slow_gate_.set_value();
  }
  // The commands the invoker has begun, in order.
  std::vector<std::string> started() {
    // Returns a copy taken under the lock, because the command thread may append while the test
    // compares.
    std::lock_guard lock(mutex_);
    return order_;
  }

  std::mutex mutex_;
  std::vector<std::string> order_;  // guarded by mutex_
  std::promise<void> open_slow_gate_;
  std::atomic<bool> slow_gate_open_{false};
  std::shared_future<void> slow_gate_ = open_slow_gate_.get_future().share();
  CommandThread commands_{[this](std::string_view name, const nlohmann::json& arguments) {
    return fake_dispatch(name, arguments, mutex_, order_, slow_gate_);
  }};
  WindowlessFacilities window_;
  WindowCommands shell_{window_};
  std::unique_ptr<HttpBridge> bridge_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HttpBridgeTest, PrintsItsUrlWithTheToken) {
  EXPECT_EQ(bridge_->page_url(),
            "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/#token=secret-token");
}

TEST_F(HttpBridgeTest, EachStatusInTheOrderOfTheChecks) {
  const std::string port = std::to_string(bridge_->port());
  // Each row gives a label, a command, a body, extra headers and the expected status.
  // "secret-tokem" has the right length and differs only in its last byte, so it gets as far as
  // the byte comparison. Rows with two faults show which check comes first: a foreign Host with a
  // bad token gives 403, and an unknown command with a bad token gives 401.
  test_support::expect_statuses(
      bridge_->port(), "secret-token",
      {
          {"result", "echo", R"({"a":1})", {}, 200},
          {"no token", "echo", "{}", {{"Authorization", ""}}, 401},
          {"wrong token", "echo", "{}", {{"Authorization", "Bearer secret-tokem"}}, 401},
          {"unknown command", "no_such_command", "{}", {}, 404},
          {"unknown command needs the token first",
           "no_such_command",
           "{}",
           {{"Authorization", "Bearer x"}},
           401},
          {"letter case matters", "Echo", "{}", {}, 404},
          {"rejected arguments", "set_input_gain_percent", R"({"percent":70000})", {}, 400},
          {"not JSON", "echo", "{", {}, 400},
          {"not an object", "echo", "[1]", {}, 400},
          {"command's error", "open_app_settings", "", {}, 400},
          {"foreign Host before the token",
           "echo",
           "{}",
           {{"Host", "evil.example:" + port}, {"Authorization", "Bearer x"}},
           403},
          {"foreign Origin", "echo", "{}", {{"Origin", "http://evil.example"}}, 403},
          {"loopback Origin", "echo", "{}", {{"Origin", "http://localhost:" + port}}, 200},
          {"Host localhost", "echo", "{}", {{"Host", "localhost:" + port}}, 200},
          {"Host [::1]", "echo", "{}", {{"Host", "[::1]:" + port}}, 200},
      });
  // The error record: the text, its code and its values, in this order.
  const auto error = invoke("open_app_settings", "");
  // Compared as text rather than as parsed JSON, so a change in the order of the keys fails here.
  EXPECT_EQ(error->body,
            R"({"error":"当前平台不支持打开应用设置页。","code":"no_app_settings","params":{}})");
  // What the checks refused never reached the command thread.
  std::lock_guard lock(mutex_);
  // Eight of the fifteen rows reach the invoker, and the separate call above adds the ninth entry.
  // The rows with a bad token, Host, Origin or body leave no trace, but the unknown names do,
  // because their 404 comes from the dispatcher.
  EXPECT_EQ(order_, (std::vector<std::string>{"echo", "no_such_command", "Echo",
                                              "set_input_gain_percent", "open_app_settings", "echo",
                                              "echo", "echo", "open_app_settings"}));
}

TEST_F(HttpBridgeTest, ErrorRepliesCarryCodeAndValues) {
  const auto qr = invoke("connect_with_qr_uri", R"({"uri":"voxtrel://connect?controlPort=x"})");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->status, 400);
  const auto body = nlohmann::json::parse(qr->body);
  EXPECT_EQ(body["error"], "二维码端口 `x` 无效。");
  EXPECT_EQ(body["code"], "qr_bad_port");
  // The values travel apart from the finished text, so a page can build its own wording from the
  // code and params.
  EXPECT_EQ(body["params"], (nlohmann::json{{"value", "x"}}));
  const auto unknown = nlohmann::json::parse(invoke("no_such_command", "{}")->body);
  EXPECT_EQ(unknown["code"], "unknown_command");
  EXPECT_EQ(unknown["params"], (nlohmann::json{{"name", "no_such_command"}}));
  const auto refused =
      nlohmann::json::parse(invoke("set_input_gain_percent", R"({"percent":-1})")->body);
  EXPECT_EQ(refused["code"], "bad_arguments");
  // For bad arguments the error text is the detail itself, with nothing added around it.
  EXPECT_EQ(refused["params"]["detail"], refused["error"]);
}

TEST_F(HttpBridgeTest, EmptyBodyAndEmptyObjectMeanNoArgumentsAndNothingIsNull) {
  const auto empty = invoke("echo", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  // The echo shows what the command received: an empty body arrives as null, while "{}" stays an
  // empty object.
  EXPECT_EQ(empty->body, "null");
  EXPECT_EQ(invoke("echo", "{}")->body, "{}");
  const auto nothing = invoke("nothing", "{}");
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(nothing->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nothing->body, "null");
}

TEST_F(HttpBridgeTest, PreviewBytesArriveRaw) {
  const auto frame = invoke("get_video_preview", "");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(frame->get_header_value("Content-Type"), "application/octet-stream");
  // The length is given because the literal contains zero bytes. Without it the string would end
  // after the first byte.
  EXPECT_EQ(frame->body, std::string("\x07\0\0\0\0\0\0\0\xFF\xD8\x00\xFF", 12));
  const auto none = invoke("get_video_preview", R"({"afterSequence":7})");
  // No new frame is still a 200, told apart from a frame only by its empty body.
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "");
}

TEST_F(HttpBridgeTest, StaticFilesNeedNoTokenButALoopbackHost) {
  const auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>hi");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(client_->Get("/settings")->body, "<p>hi");  // the page's own routes
  // A missing file with an extension is a 404, whereas "/settings" above falls back to the index
  // page.
  EXPECT_EQ(client_->Get("/missing.js")->status, 404);
  // Static files skip the token but not the Host check, so a foreign name gets 403 even for the
  // start page.
  EXPECT_EQ(client_->Get("/", {{"Host", "rebound.example"}})->status, 403);
}

TEST_F(HttpBridgeTest, WindowCommandsAnswerHarmlesslyWithoutAWindow) {
  EXPECT_EQ(invoke("shell_is_maximized", "")->body, "false");
  EXPECT_EQ(invoke("shell_minimize", "")->body, "null");
  EXPECT_EQ(invoke("shell_app_version", "")->body, "\"" + std::string(kApplicationVersion) + "\"");
  EXPECT_EQ(invoke("set_macos_window_corner_radius", R"({"radius":12})")->body, "null");
  // A missing radius is refused by the shell's own argument check, even though no window would use
  // the value.
  EXPECT_EQ(invoke("set_macos_window_corner_radius", "{}")->status, 400);
}

TEST_F(HttpBridgeTest, CallsQueueBehindASlowCommandWhileTheShellStillAnswers) {
  const auto call = [this](std::string command) {
    const auto response = invoke(command, "{}");
    return response ? response->body : std::string("failed");
  };
  auto slow = std::async(std::launch::async, call, "slow");
  // The wait has an end so that a command that never starts fails the assertion below instead of
  // hanging the loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The other calls are sent only after "slow" is known to hold the command thread, otherwise one
  // of them could run first.
  ASSERT_EQ(started(), (std::vector<std::string>{"slow"}));

  std::vector<std::future<std::string>> queued;
  for (int i = 0; i < 3; ++i)
    queued.push_back(std::async(std::launch::async, call, "nothing"));
  // The shell's own answers do not wait behind the command.
  EXPECT_EQ(invoke("shell_is_maximized", "")->body, "false");
  // Give the queued calls time to arrive: none may run while the slow one holds the thread.
  for (auto& q : queued)
    EXPECT_EQ(q.wait_for(100ms), std::future_status::timeout);
  // The timeouts alone could mean slow replies. This shows that the invoker has not even begun a
  // queued command.
  EXPECT_EQ(started(), (std::vector<std::string>{"slow"}));

  open_slow_gate();
  EXPECT_EQ(slow.get(), "\"slow\"");
  for (auto& q : queued)
    EXPECT_EQ(q.get(), "null");
  // The queued calls share one name because they are sent from separate threads and their order of
  // arrival is not fixed.
  EXPECT_EQ(started(), (std::vector<std::string>{"slow", "nothing", "nothing", "nothing"}));
}

// A TCP connection to the bridge that the test drives byte by byte, as a stranger would.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded, so the test can assert on it through connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise SIGPIPE
    // would end the whole test program.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The server closed the connection without answering: the next read sees its end (or a reset)
  // and no byte of a response came before it.
  bool closed_by_server(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    // A timeout means that the connection is still open and silent.
    if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1)
      return false;
    char byte;
    // 0 is the end of the stream and a negative value an error such as a reset. A byte of a
    // response gives 1 and so does not count as closed without an answer.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The empty SetUp keeps the base class from starting a bridge with default limits. Each test here
// calls start itself, and the inherited TearDown still cleans up.
class HttpBridgeBoundsTest : public HttpBridgeTest {
 protected:
  void SetUp() override {}
};

TEST_F(HttpBridgeBoundsTest, SilentConnectionsGiveUpTheirPlacesToCallsButNeverTakeOneBeingServed) {
  BridgeLimits limits;
  // One of the four places goes to the slow call, which leaves three for everything else.
  limits.connections = 4;
  limits.headers = 60s;  // no silent connection leaves on its own during the test
  start(limits);
  auto slow = std::async(std::launch::async, [this] { return invoke("slow", "{}"); });
  // The slow call must be in service before the silent connections arrive, or it could itself be
  // the one that loses its place.
  ASSERT_TRUE(test_support::eventually([&] { return !started().empty(); }, 10s));

  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawConnection>(bridge_->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // A connection arriving before the workers took up the silent ones finds no place to take:
  // the page's next try gets one.
  std::optional<std::string> answer;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        // A call that gets no place has no result, so the answer stays unset and the next round
        // tries again.
        if (const auto result = invoke("shell_is_maximized", ""))
          answer = result->body;
        return answer.has_value();
      },
      10s));
  EXPECT_EQ(answer, "false");

  // Of the 40, at most the places left beside the slow call stay open.
  const auto closed_count = [&] {
    int closed = 0;
    // A zero wait only looks at the present state. A closed connection keeps reading as closed, so
    // each round can count all of them afresh.
    for (auto& connection : silent)
      closed += connection->closed_by_server(0ms) ? 1 : 0;
    return closed;
  };
  int closed = 0;
  // At least 37 of the 40 must be closed: four places less the one held by the slow call leave
  // room for three.
  EXPECT_TRUE(test_support::eventually([&] { return (closed = closed_count()) >= 40 - 3; }, 10s))
      << closed << " silent connection(s) closed";

  // The call being served kept its place all along.
  open_slow_gate();
  const auto slow_answer = slow.get();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->body, "\"slow\"");
}

TEST_F(HttpBridgeBoundsTest, RequestHeadersHaveADeadlineHoweverTheBytesAreSpaced) {
  BridgeLimits limits;
  // Short enough to pass during the trickle, and counted from the connection's start. A timeout
  // renewed by each byte would never fire at the 50 ms spacing used below.
  limits.headers = 300ms;
  start(limits);
  RawConnection silent(bridge_->port());
  RawConnection trickling(bridge_->port());
  ASSERT_TRUE(silent.connected() && trickling.connected());

  // A whole request takes the trickle some 20 s: the server must end it long before.
  const std::string request =
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(300, 'x') +
      "\r\n\r\n";
  bool cut = false;
  for (char byte : request) {
    // The 50 ms wait also spaces the bytes, so the 359 bytes of the request would need about 18 s.
    // Either a failed send or a seen close counts as the cut.
    if (!trickling.send(std::string_view(&byte, 1)) || trickling.closed_by_server(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(silent.closed_by_server(5s));
  // The bridge still serves a request sent at once.
  EXPECT_EQ(invoke("nothing", "")->body, "null");
}

// Uses no fixture because it needs several bridges at once. None of them runs: a bound listener is
// enough to hold its port, so first must stay alive through the later binds.
TEST(HttpBridgePorts, GivenPortTakenIsAnErrorDefaultPortTakenFallsBack) {
  CommandThread commands([](std::string_view, const nlohmann::json&) -> CommandOutcome {
    return command_result::CommandResult{command_result::CommandJson(nullptr)};
  });
  WindowlessFacilities window;
  WindowCommands shell(window);
  auto first = HttpBridge::bind(kPage, commands, shell, {std::nullopt, "t"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->port(), kDefaultServePort);  // a private namespace: the port is free
  // No port was asked for, so the taken default leads to a free port.
  auto second = HttpBridge::bind(kPage, commands, shell, {std::nullopt, "t"});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->port(), kDefaultServePort);
  // The same port asked for by number must fail, since a caller who named it would not expect the
  // bridge elsewhere. The message has to name the port.
  auto given = HttpBridge::bind(kPage, commands, shell, {kDefaultServePort, "t"});
  ASSERT_FALSE(given.has_value());
  EXPECT_NE(given.error().find("38221"), std::string::npos);
}

}  // namespace
}  // namespace voxt::shell
