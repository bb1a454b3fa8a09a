// The browser mode's HTTP surface with real requests over loopback, against an invoker of the
// test's own that behaves like the dispatcher: the order of the checks, each status, the raw
// preview bytes, and commands queued behind a slow one.
#include "voxt_shell/http_bridge.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "voxt_test_support/http_invoke.hpp"

namespace voxt::shell {
namespace {

using namespace std::chrono_literals;

const std::uint8_t kIndex[] = {'<', 'p', '>', 'h', 'i'};
const Asset kFiles[] = {{"/index.html", kIndex}};
const AssetTable kPage{kFiles, PageKind::test};

// A few commands with the dispatcher's failure kinds.
// "slow" runs until the test opens its gate.
CommandOutcome fake_dispatch(std::string_view name, const nlohmann::json& arguments,
                             std::mutex& mutex, std::vector<std::string>& order,
                             const std::shared_future<void>& slow_gate) {
  {
    std::lock_guard lock(mutex);
    order.emplace_back(name);
  }
  if (name == "echo")
    return app::CommandResult{app::CommandJson(arguments)};
  if (name == "nothing")
    return app::CommandResult{app::CommandJson(nullptr)};
  if (name == "slow") {
    slow_gate.wait();
    return app::CommandResult{app::CommandJson("slow")};
  }
  if (name == "set_input_gain_percent") {
    if (!arguments.is_object() || !arguments.contains("percent") ||
        !arguments["percent"].is_number_unsigned() || arguments["percent"] > 65535) {
      return std::unexpected(
          app::DispatchError{app::DispatchFailure::bad_arguments, "invalid args `percent`"});
    }
    return app::CommandResult{app::CommandJson{{"inputGainPercent", arguments["percent"]}}};
  }
  if (name == "open_app_settings") {
    return std::unexpected(
        app::DispatchError{app::DispatchFailure::command_error, "当前平台不支持打开应用设置页。"});
  }
  if (name == "get_video_preview") {
    if (arguments.is_object() && arguments.contains("afterSequence") &&
        arguments["afterSequence"] == 7) {
      return app::CommandResult{app::CommandBytes{}};
    }
    return app::CommandResult{app::CommandBytes{{7, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD8, 0x00, 0xFF}}};
  }
  return std::unexpected(app::DispatchError{app::DispatchFailure::not_found,
                                            "command " + std::string(name) + " not found"});
}

class HttpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bridge = HttpBridge::bind(kPage, commands_, shell_, {std::nullopt, "secret-token"});
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    bridge_ = std::move(*bridge);
    serving_ = std::thread([this] { bridge_->run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    client_->set_read_timeout(10);
  }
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
    if (!slow_gate_open_.exchange(true))
      open_slow_gate_.set_value();
  }
  // The commands the invoker has begun, in order.
  std::vector<std::string> started() {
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
  ShellCommands shell_{window_};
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
  const auto error = invoke("open_app_settings", "");
  EXPECT_EQ(nlohmann::json::parse(error->body)["error"], "当前平台不支持打开应用设置页。");
  // What the checks refused never reached the command thread.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(order_, (std::vector<std::string>{"echo", "no_such_command", "Echo",
                                              "set_input_gain_percent", "open_app_settings", "echo",
                                              "echo", "echo", "open_app_settings"}));
}

TEST_F(HttpBridgeTest, EmptyBodyAndEmptyObjectMeanNoArgumentsAndNothingIsNull) {
  const auto empty = invoke("echo", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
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
  EXPECT_EQ(frame->body, std::string("\x07\0\0\0\0\0\0\0\xFF\xD8\x00\xFF", 12));
  const auto none = invoke("get_video_preview", R"({"afterSequence":7})");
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
  EXPECT_EQ(client_->Get("/missing.js")->status, 404);
  EXPECT_EQ(client_->Get("/", {{"Host", "rebound.example"}})->status, 403);
}

TEST_F(HttpBridgeTest, ShellCommandsAnswerHarmlesslyWithoutAWindow) {
  EXPECT_EQ(invoke("shell_is_maximized", "")->body, "false");
  EXPECT_EQ(invoke("shell_minimize", "")->body, "null");
  EXPECT_EQ(invoke("shell_app_version", "")->body, "\"0.1.30\"");
  EXPECT_EQ(invoke("set_macos_window_corner_radius", R"({"radius":12})")->body, "null");
  EXPECT_EQ(invoke("set_macos_window_corner_radius", "{}")->status, 400);
}

TEST_F(HttpBridgeTest, CallsQueueBehindASlowCommandWhileTheShellStillAnswers) {
  const auto call = [this](std::string command) {
    const auto response = invoke(command, "{}");
    return response ? response->body : std::string("failed");
  };
  auto slow = std::async(std::launch::async, call, "slow");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started(), (std::vector<std::string>{"slow"}));

  std::vector<std::future<std::string>> queued;
  for (int i = 0; i < 3; ++i)
    queued.push_back(std::async(std::launch::async, call, "nothing"));
  // The shell's own answers do not wait behind the command.
  EXPECT_EQ(invoke("shell_is_maximized", "")->body, "false");
  // Give the queued calls time to arrive: none may run while the slow one holds the thread.
  for (auto& q : queued)
    EXPECT_EQ(q.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(started(), (std::vector<std::string>{"slow"}));

  open_slow_gate();
  EXPECT_EQ(slow.get(), "\"slow\"");
  for (auto& q : queued)
    EXPECT_EQ(q.get(), "null");
  EXPECT_EQ(started(), (std::vector<std::string>{"slow", "nothing", "nothing", "nothing"}));
}

TEST(HttpBridgePorts, GivenPortTakenIsAnErrorDefaultPortTakenFallsBack) {
  CommandThread commands([](std::string_view, const nlohmann::json&) -> CommandOutcome {
    return app::CommandResult{app::CommandJson(nullptr)};
  });
  WindowlessFacilities window;
  ShellCommands shell(window);
  auto first = HttpBridge::bind(kPage, commands, shell, {std::nullopt, "t"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->port(), kDefaultServePort);  // a private namespace: the port is free
  auto second = HttpBridge::bind(kPage, commands, shell, {std::nullopt, "t"});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->port(), kDefaultServePort);
  auto given = HttpBridge::bind(kPage, commands, shell, {kDefaultServePort, "t"});
  ASSERT_FALSE(given.has_value());
  EXPECT_NE(given.error().find("38221"), std::string::npos);
}

}  // namespace
}  // namespace voxt::shell
