/*
 * Checks an HTTP request's headers and body and turns a command's result into a status and a JSON
 * text. Host and Origin share one path: split_host cuts the text into name and port, loopback_name
 * compares the name, and port_is compares the port. The two error_json forms build an object and
 * pass it to answer_json, so error texts get the same UTF-8 handling as ordinary answers. The
 * functions keep no state, so calls need no order or lock among themselves.
 */
#include "voxt_shell/request_guard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

namespace voxt::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The whole text must be digits: "38221x" leaves the x unread and is refused. Parsing into
// unsigned rather than a 16-bit type lets 99999 compare as 99999 and fail, with no wrap to a valid
// port.
bool port_is(std::string_view text, std::uint16_t port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size() && value == port;
}

// Splits "name:port" / "[::1]:port" / "name"; `port_text` is empty without a port.
bool split_host(std::string_view host, std::string_view& name, std::string_view& port_text) {
  // The bracketed form goes first because an IPv6 address has colons of its own. "[::1]:38221"
  // gives "[::1]" and "38221", while "[::1]:" and "[::1]x" are refused.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos)
      return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) {
      port_text = {};
      return true;
    }
    if (!rest.starts_with(':'))
      return false;
    port_text = rest.substr(1);
    return !port_text.empty();
  }
  const auto colon = host.find(':');
  name = host.substr(0, colon);
  port_text = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
  // "localhost" passes without a port, but "localhost:" fails, so an empty port_text after success
  // means that no colon was there.
  return colon == std::string_view::npos || !port_text.empty();
}

bool loopback_name(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames = {"127.0.0.1", "localhost", "[::1]"};
  return std::ranges::find(kNames, lower(name)) != kNames.end();
}

}  // namespace

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  std::string_view name;
  std::string_view port_text;
  if (!split_host(host, name, port_text) || !loopback_name(name))
    return false;
  return port_text.empty() || port_is(port_text, port);
}

bool is_loopback_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  std::string_view name;
  std::string_view port_text;
  return split_host(origin.substr(kScheme.size()), name, port_text) && loopback_name(name) &&
         port_is(port_text, port);
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  // An empty token matches nothing, so a bridge without a token refuses each call instead of
  // accepting an empty one.
  if (token.empty() || authorization.size() < kScheme.size() ||
      lower(authorization.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  const std::string_view given = authorization.substr(kScheme.size());
  if (given.size() != token.size())
    return false;
  // Differences are gathered over the full length with no early exit, so the time taken does not
  // tell where the first wrong byte is.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

int http_status(command_result::DispatchFailure failure) {
  switch (failure) {
    case command_result::DispatchFailure::not_found:
      return 404;
    case command_result::DispatchFailure::bad_arguments:
    case command_result::DispatchFailure::command_error:
      return 400;
  }
  return 500;
}

std::optional<nlohmann::json> arguments_from_body(std::string_view body) {
  if (body.empty())
    return nlohmann::json(nullptr);
  auto arguments = nlohmann::json::parse(body, nullptr, false);
  // Parsing without exceptions marks bad text as discarded. "{" and "[1]" both give nullopt, while
  // "null" passes like an empty body.
  if (arguments.is_discarded() || !(arguments.is_object() || arguments.is_null()))
    return std::nullopt;
  return arguments;
}

std::string answer_json(const command_result::CommandJson& value) {
  return value.dump(-1, ' ', false, command_result::CommandJson::error_handler_t::replace);
}

std::string error_json(std::string_view message) {
  return answer_json(command_result::CommandJson{{"error", std::string(message)}});
}

std::string error_json(const command_result::DispatchError& error) {
  command_result::CommandJson out = command_result::CommandJson::object();
  out["error"] = error.message;
  out["code"] = error.code;
  out["params"] = error.params;
  return answer_json(out);
}

}  // namespace voxt::shell
