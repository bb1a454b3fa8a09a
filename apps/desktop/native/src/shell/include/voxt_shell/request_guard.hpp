// The rules of the browser mode's HTTP surface, kept apart from the server so each rule is
// tested on its own: which Host and Origin count as this machine, the token, the arguments a
// body carries, and the status and text a command's answer goes out with. The window's scheme
// serves the preview route by the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxt_command_result/command_result.hpp"

namespace voxt::shell {

// "127.0.0.1", "localhost" or "[::1]", with `port` or without a port. Anything else (another
// name a DNS record could point here, another port) is refused.
bool is_loopback_host(std::string_view host, std::uint16_t port);

// "http://" + a loopback host with `port`. A request without Origin is not checked here.
bool is_loopback_origin(std::string_view origin, std::uint16_t port);

// "Bearer <token>" (the scheme in any case), compared in constant time.
bool bearer_matches(std::string_view authorization, std::string_view token);

int http_status(command_result::DispatchFailure failure);

inline constexpr std::string_view kArgumentsNotAnObject = "the arguments must be a JSON object";

// A call's arguments from a request body: null for an empty body (no arguments), else the
// body's JSON object or null; nothing when the body is anything else.
std::optional<nlohmann::json> arguments_from_body(std::string_view body);

// The JSON text of an answer. Text that is not UTF-8 (a peer's name, say) is replaced, never
// thrown on.
std::string answer_json(const command_result::CommandJson& value);
// {"error": message}
std::string error_json(std::string_view message);
// A command's failure: {"error": message, "code": …, "params": {…}} (docs/BRIDGE.md).
std::string error_json(const command_result::DispatchError& error);

}  // namespace voxt::shell
