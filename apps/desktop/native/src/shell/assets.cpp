/*
 * Finds the asset that answers a request path, picks a content type from a path's ending, and
 * makes random hexadecimal tokens. The three functions share no state and can be called in any
 * order.
 */
#include "voxt_shell/assets.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace voxt::shell {

const Asset* find_asset(const AssetTable& table, std::string_view request_path) {
  // Cuts the query and fragment, so "/app.js?v=2" looks up "/app.js"; without either, the whole
  // path is kept.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.empty() || request_path == "/")
    request_path = "/index.html";
  const auto by_path = [&](std::string_view path) -> const Asset* {
    const auto found =
        std::ranges::find_if(table.files, [&](const Asset& asset) { return asset.path == path; });
    return found == table.files.end() ? nullptr : &*found;
  };
  if (const Asset* asset = by_path(request_path))
    return asset;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole string. A
  // missing "/settings/audio" has no dot in its last part and gets the index page, while a missing
  // "/app.js" gives null.
  const std::string_view last = request_path.substr(request_path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos)
    return by_path("/index.html");
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The comparison is case-sensitive. Each extension includes its dot, so ".js" does not match
  // "x.mjs" and the order of the table does not matter.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension))
      return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 32 are filled.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::unexpected(std::string("no random token: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // Two digits and the terminator; the zero padding turns 10 into "0a", so a token always has 64
    // characters.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    token += pair;
  }
  return token;
}

}  // namespace voxt::shell
