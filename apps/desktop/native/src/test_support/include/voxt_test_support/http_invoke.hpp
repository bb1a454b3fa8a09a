// For tests of the browser mode: command calls over HTTP on 127.0.0.1, the way the page makes
// them, and a table of calls with the status each must answer with. Header only, for the tests
// that link cpp-httplib.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace voxt::test_support {

// POST /api/invoke/<command> with `body`, carrying `token` as the bearer token unless
// `headers` bring their own Authorization.
inline httplib::Result invoke_over_http(int port, const std::string& token,
                                        const std::string& command, const std::string& body,
                                        httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  if (!headers.contains("Authorization")) {
    headers.emplace("Authorization", "Bearer " + token);
  }
  return client.Post(("/api/invoke/" + command).c_str(), headers, body, "application/json");
}

struct StatusCase {
  const char* what;
  std::string command;
  std::string body;
  httplib::Headers headers;
  int status;
};

// Makes each call in turn and checks its status; a refused command (400, 404) must also say
// why, as {"error": text}.
inline void expect_statuses(int port, const std::string& token,
                            const std::vector<StatusCase>& cases) {
  for (const StatusCase& c : cases) {
    const auto response = invoke_over_http(port, token, c.command, c.body, c.headers);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what << ": " << response->body;
    if (c.status == 400 || c.status == 404) {
      const auto body = nlohmann::json::parse(response->body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.what;
    }
  }
}

}  // namespace voxt::test_support
