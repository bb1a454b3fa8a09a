// The update check: version order and the manifest as pure functions; the fetch against real
// HTTPS and HTTP servers on loopback.
#include "voxt_shell/update_check.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace voxt::shell {
namespace {

TEST(UpdateCheck, VersionOrder) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {{"0.1.31", true},  {"0.2.0", true},         {"1.0", true},
                        {"v0.1.31", true}, {"0.1.30", false},       {"0.1.30.0", false},
                        {"0.1.29", false}, {"0.1.4", false},        {"0.1.30-beta", false},
                        {"0.1.100", true}, {"0.1.31+build7", true}, {"0.0.99", false}};
  for (const Case& c : cases) {
    const auto newer = is_newer_version(c.candidate, "0.1.30");
    // This must be an ASSERT: reading the value of an expected that holds an error is undefined
    // behaviour.
    ASSERT_TRUE(newer.has_value()) << c.candidate;
    EXPECT_EQ(*newer, c.newer) << c.candidate;
  }
  // Each of these leaves an empty or non-numeric part. "1.-2" is cut at the dash to "1.", whose
  // last part is empty.
  for (const char* bad : {"", "x", "1..2", "1.2.", "1.-2"}) {
    EXPECT_FALSE(is_newer_version(bad, "0.1.30").has_value()) << bad;
  }
}

TEST(UpdateCheck, ManifestGivesTheUpdateOrNull) {
  const auto update = update_from_manifest(
      R"({"version":"0.2.0","notes":"Faster pairing","url":"https://example.invalid/get"})",
      "0.1.30");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(*update, (nlohmann::json{{"version", "0.2.0"},
                                     {"notes", "Faster pairing"},
                                     {"url", "https://example.invalid/get"}}));
  // Only the version is required. Notes of the wrong type and a missing url become null and do not
  // fail the manifest.
  const auto bare = update_from_manifest(R"({"version":"0.2.0","notes":7})", "0.1.30");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE((*bare)["notes"].is_null());
  EXPECT_TRUE((*bare)["url"].is_null());
  // An equal version is a success holding JSON null, which callers must keep apart from the error
  // that an unreadable manifest gives.
  const auto same = update_from_manifest(R"({"version":"0.1.30"})", "0.1.30");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->is_null());
  // The first four fail for want of a version string; "soon" is a string but does not parse as a
  // version.
  for (const char* bad : {"", "[]", "{}", R"({"version":2})", R"({"version":"soon"})"}) {
    EXPECT_FALSE(update_from_manifest(bad, "0.1.30").has_value()) << bad;
  }
}

TEST(UpdateCheck, WithoutAnEndpointItSaysThereIsNoUpdateSource) {
  const UpdateChecker checker("", "0.1.30");
  const auto answer = checker.check();
  ASSERT_TRUE(answer.has_value());
  // Not null: nothing was checked, so the page must not say "up to date".
  EXPECT_EQ(answer->dump(), R"({"noUpdateSource":true})");
}

// A certificate for 127.0.0.1 made for these tests alone (tests/tls), trusted by the checker
// in place of the system's certificates.
const std::string kTlsDir = VOXT_TEST_TLS_DIR;

// Runs a TLS server and a plain one on loopback, each on its own thread and on a port the system
// picks. The plain server counts its requests, so a test can prove that nothing was fetched from
// it.
class UpdateFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A certificate or key that does not load leaves the server invalid; stopping here gives a
    // clearer failure than a broken fetch later.
    ASSERT_TRUE(tls_.is_valid());
    tls_.Get("/update/linux/update.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"0.3.1","notes":"n"})", "application/json");
    });
    // The handler reads plain_base_ when a request arrives, not now. The string is filled in
    // below, before the serving threads start, so they never see it change.
    tls_.Get("/moved.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_base_ + "/update/linux/update.json");
    });
    plain_.Get("/update/linux/update.json",
               [this](const httplib::Request&, httplib::Response& res) {
                 ++plain_requests_;
                 res.set_content(R"({"version":"0.3.1"})", "application/json");
               });
    // Binding is split from listening so that both ports are known, and the base addresses built,
    // before anything is served.
    const int tls_port = tls_.bind_to_any_port("127.0.0.1");
    const int plain_port = plain_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(tls_port, 0);
    ASSERT_GT(plain_port, 0);
    tls_base_ = "https://127.0.0.1:" + std::to_string(tls_port);
    plain_base_ = "http://127.0.0.1:" + std::to_string(plain_port);
    serving_.emplace_back([this] { tls_.listen_after_bind(); });
    serving_.emplace_back([this] { plain_.listen_after_bind(); });
    // Wait until both loops run: stop() acts only on a running server, so a test that finished
    // sooner could leave TearDown stuck in join().
    while (!tls_.is_running() || !plain_.is_running())
      std::this_thread::yield();
  }
  void TearDown() override {
    // GoogleTest calls this even after a fatal failure in SetUp, when there may be no threads to
    // join. Otherwise both servers must stop first, since each thread returns only when its listen
    // loop ends.
    tls_.stop();
    plain_.stop();
    for (auto& thread : serving_)
      thread.join();
  }
  // The current version is 0.1.30 and both servers offer 0.3.1, so a fetch that succeeds yields an
  // update, never null.
  UpdateChecker checker(const std::string& endpoint) const {
    return UpdateChecker(endpoint, "0.1.30", kTlsDir + "/loopback-cert.pem");
  }

  httplib::SSLServer tls_{(kTlsDir + "/loopback-cert.pem").c_str(),
                          (kTlsDir + "/loopback-key.pem").c_str()};
  httplib::Server plain_;
  std::string tls_base_;
  std::string plain_base_;
  // Atomic because a server thread increments it while the test thread reads it.
  std::atomic<int> plain_requests_{0};
  std::vector<std::thread> serving_;
};

TEST_F(UpdateFetch, FetchesTheManifestOverHttps) {
  // This needs a name, not a temporary: with_update_check keeps a reference to it. It is declared
  // before the command thread and so outlives it.
  const auto checked = checker(tls_base_ + "/update/linux/update.json");
  const auto answer = checked.check();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["version"], "0.3.1");

  // This path has no handler, so the server answers 404 by itself.
  const auto failed = checker(tls_base_ + "/nothing.json").check();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "update check failed: HTTP 404");

  // Through the command thread, beside the other commands.
  CommandThread commands(with_update_check(
      [](std::string_view, const nlohmann::json&) -> CommandOutcome {
        return command_result::CommandResult{command_result::CommandJson("other")};
      },
      checked));
  EXPECT_EQ(std::get<command_result::CommandJson>(
                *commands.call("shell_check_update", nullptr))["version"],
            "0.3.1");
  // Any other name must fall through to the wrapped invoker, which answers "other" here.
  EXPECT_EQ(std::get<command_result::CommandJson>(*commands.call("app_overview", nullptr)),
            "other");
}

TEST_F(UpdateFetch, NothingButHttpsIsEverFetched) {
  // A plain endpoint is refused before any connection.
  const auto plain = checker(plain_base_ + "/update/linux/update.json").check();
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(),
            "update endpoint is not https: " + plain_base_ + "/update/linux/update.json");
  // A redirect (here to plain http) is not followed.
  const auto moved = checker(tls_base_ + "/moved.json").check();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "update check failed: HTTP 302 (redirects are not followed)");
  // Covers both cases above: the endpoint refused for its scheme and the redirect that pointed at
  // the plain server.
  EXPECT_EQ(plain_requests_, 0);
  // A server whose certificate the checker does not trust.
  const UpdateChecker system_trust(tls_base_ + "/update/linux/update.json", "0.1.30");
  EXPECT_FALSE(system_trust.check().has_value());
}

TEST(UpdateCheck, OnlyAnHttpsUrlGoesToThePage) {
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {{"https://example.invalid/get", true},
                        {"HTTPS://example.invalid/get", true},
                        {"https://", false},
                        {"http://example.invalid/get", false},
                        {"file:///etc/passwd", false},
                        {"javascript:alert(1)", false},
                        {" https://example.invalid/get", false},
                        {"", false}};
  for (const Case& c : cases) {
    const nlohmann::json manifest{{"version", "0.2.0"}, {"url", c.url}};
    const auto update = update_from_manifest(manifest.dump(), "0.1.30");
    // A rejected url does not cost the user the update: the answer still has its version, and only
    // the url turns null.
    ASSERT_TRUE(update.has_value()) << c.url;
    EXPECT_EQ((*update)["url"], c.kept ? nlohmann::json(c.url) : nlohmann::json(nullptr)) << c.url;
  }
}

}  // namespace
}  // namespace voxt::shell
