// For tests of the browser mode: one command call over HTTP on 127.0.0.1, the way the page
// makes it. Header only, for the tests that link cpp-httplib.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>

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

}  // namespace voxt::test_support
