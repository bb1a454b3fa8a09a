#include "voxt_shell/request_guard.hpp"

#include <gtest/gtest.h>

namespace voxt::shell {
namespace {

TEST(RequestGuard, HostMustNameThisMachineAndThisPort) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:38221", true},
      {"localhost:38221", true},
      {"[::1]:38221", true},
      {"LocalHost:38221", true},
      {"127.0.0.1", true},
      {"localhost", true},
      {"127.0.0.1:8080", false},
      {"evil.example:38221", false},
      {"localhost.evil:38221", false},
      {"127.0.0.2:38221", false},
      {"", false},
      {"127.0.0.1:", false},
      {"[::1]x", false},
      {"127.0.0.1:38221x", false},
      {"0.0.0.0:38221", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host, 38221), c.allowed) << c.host;
  }
}

TEST(RequestGuard, OriginMustBeThisPagesOrigin) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:38221", true},
      {"http://localhost:38221", true},
      {"http://[::1]:38221", true},
      {"http://127.0.0.1", false},
      {"https://127.0.0.1:38221", false},
      {"http://evil.example:38221", false},
      {"null", false},
      {"http://127.0.0.1:1420", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_origin(c.origin, 38221), c.allowed) << c.origin;
  }
}

TEST(RequestGuard, BearerTokenMustMatchExactly) {
  EXPECT_TRUE(bearer_matches("Bearer abc123", "abc123"));
  EXPECT_TRUE(bearer_matches("bearer abc123", "abc123"));
  EXPECT_FALSE(bearer_matches("Bearer abc12", "abc123"));
  EXPECT_FALSE(bearer_matches("Bearer abc1234", "abc123"));
  EXPECT_FALSE(bearer_matches("Bearer abc124", "abc123"));
  EXPECT_FALSE(bearer_matches("abc123", "abc123"));
  EXPECT_FALSE(bearer_matches("Basic abc123", "abc123"));
  EXPECT_FALSE(bearer_matches("", "abc123"));
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
}

TEST(RequestGuard, FailuresMapToTheirStatus) {
  EXPECT_EQ(http_status(app::DispatchFailure::not_found), 404);
  EXPECT_EQ(http_status(app::DispatchFailure::bad_arguments), 400);
  EXPECT_EQ(http_status(app::DispatchFailure::command_error), 400);
}

}  // namespace
}  // namespace voxt::shell
