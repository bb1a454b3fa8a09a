// The update check: version order and the manifest as pure functions; the fetch against a real
// HTTP server on loopback.
#include "voxt_shell/update_check.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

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
    ASSERT_TRUE(newer.has_value()) << c.candidate;
    EXPECT_EQ(*newer, c.newer) << c.candidate;
  }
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
  const auto bare = update_from_manifest(R"({"version":"0.2.0","notes":7})", "0.1.30");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE((*bare)["notes"].is_null());
  EXPECT_TRUE((*bare)["url"].is_null());
  const auto same = update_from_manifest(R"({"version":"0.1.30"})", "0.1.30");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->is_null());
  for (const char* bad : {"", "[]", "{}", R"({"version":2})", R"({"version":"soon"})"}) {
    EXPECT_FALSE(update_from_manifest(bad, "0.1.30").has_value()) << bad;
  }
}

TEST(UpdateCheck, WithoutAnEndpointItIsUpToDate) {
  const UpdateChecker checker("", "0.1.30");
  const auto answer = checker.check();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
}

TEST(UpdateCheck, FetchesTheManifestFromItsEndpoint) {
  httplib::Server server;
  server.Get("/update/linux/update.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.3.1","notes":"n"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const UpdateChecker checker(base + "/update/linux/update.json", "0.1.30");
  const auto answer = checker.check();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["version"], "0.3.1");

  const UpdateChecker missing(base + "/nothing.json", "0.1.30");
  const auto failed = missing.check();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "update check failed: HTTP 404");

  // Through the command thread, beside the other commands.
  CommandThread commands(with_update_check(
      [](std::string_view, const nlohmann::json&) -> CommandOutcome {
        return app::CommandResult{app::CommandJson("other")};
      },
      checker));
  EXPECT_EQ(std::get<app::CommandJson>(*commands.call("shell_check_update", nullptr))["version"],
            "0.3.1");
  EXPECT_EQ(std::get<app::CommandJson>(*commands.call("app_overview", nullptr)), "other");
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace voxt::shell
