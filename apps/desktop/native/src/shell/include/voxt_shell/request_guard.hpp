// The rules of the browser mode's HTTP surface, kept apart from the server so each rule is
// tested on its own: which Host and Origin count as this machine, the token, and the status a
// command's failure answers with.
#pragma once

#include <cstdint>
#include <string_view>

#include "voxt_app/dispatcher.hpp"

namespace voxt::shell {

// "127.0.0.1", "localhost" or "[::1]", with `port` or without a port. Anything else (another
// name a DNS record could point here, another port) is refused.
bool is_loopback_host(std::string_view host, std::uint16_t port);

// "http://" + a loopback host with `port`. A request without Origin is not checked here.
bool is_loopback_origin(std::string_view origin, std::uint16_t port);

// "Bearer <token>" (the scheme in any case), compared in constant time.
bool bearer_matches(std::string_view authorization, std::string_view token);

int http_status(app::DispatchFailure failure);

}  // namespace voxt::shell
