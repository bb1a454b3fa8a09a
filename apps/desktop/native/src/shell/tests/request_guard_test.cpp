/*
 * Table-driven checks of the free functions that screen a request and shape its answer: host,
 * origin and bearer token first, then the body, the answer text and the HTTP status. No state is
 * shared between the tests. Each table row prints its input when it fails, and EXPECT lets the
 * remaining rows run.
 */
#include "voxt_shell/request_guard.hpp"

#include <gtest/gtest.h>

namespace voxt::shell {
namespace {

// A header's text and whether the rule lets it through.
struct Case {
  const char* text;
  bool allowed;
};

TEST(RequestGuard, HostMustNameThisMachineAndThisPort) {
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
    EXPECT_EQ(is_loopback_host(c.text, 38221), c.allowed) << c.text;
  }
}

// Unlike a host, an origin must carry the port, and its scheme must be http. Browsers send the
// literal text "null" for an opaque origin, so that row is a real header value.
TEST(RequestGuard, OriginMustBeThisPagesOrigin) {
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
    EXPECT_EQ(is_loopback_origin(c.text, 38221), c.allowed) << c.text;
  }
}

// The scheme word may be in either case, but the token must match whole: neither the shorter abc12
// nor the longer abc1234 passes.
TEST(RequestGuard, BearerTokenMustMatchExactly) {
  const Case cases[] = {
      {"Bearer abc123", true},  {"bearer abc123", true},
      {"Bearer abc12", false},  {"Bearer abc1234", false},
      {"Bearer abc124", false}, {"abc123", false},
      {"Basic abc123", false},  {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bearer_matches(c.text, "abc123"), c.allowed) << c.text;
  }
  // No token at all lets nothing through, not even an empty one.
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
}

TEST(RequestGuard, BodyCarriesAnObjectOrNothing) {
  const Case cases[] = {
      {"", true},   {"{}", true}, {R"({"percent":7})", true}, {"null", true}, {"[1]", false},
      {"7", false}, {"{", false}, {R"("text")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arguments_from_body(c.text).has_value(), c.allowed) << c.text;
  }
  // An empty body is not a parse error: it stands for a command called without arguments.
  EXPECT_EQ(arguments_from_body(""), nlohmann::json(nullptr));
  EXPECT_EQ(arguments_from_body(R"({"percent":7})"), (nlohmann::json{{"percent", 7}}));
}

TEST(RequestGuard, AnswerTextThatIsNotUtf8IsReplacedNotThrownOn) {
  // The byte FF never occurs in UTF-8, and nlohmann's default dump throws on it. Here it must come
  // out as U+FFFD, which is EF BF BD.
  EXPECT_EQ(error_json("name \xff"), "{\"error\":\"name \xEF\xBF\xBD\"}");
  // The keys stay in insertion order, b before a; a plain nlohmann::json would sort them.
  EXPECT_EQ(answer_json(command_result::CommandJson{{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})");
}

TEST(RequestGuard, FailuresMapToTheirStatus) {
  EXPECT_EQ(http_status(command_result::DispatchFailure::not_found), 404);
  EXPECT_EQ(http_status(command_result::DispatchFailure::bad_arguments), 400);
  EXPECT_EQ(http_status(command_result::DispatchFailure::command_error), 400);
}

}  // namespace
}  // namespace voxt::shell
