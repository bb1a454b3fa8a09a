// The page's files, embedded in the executable at build time. Which set is linked in is the
// program's choice: the built page (or a fallback page saying it was not built) in the product,
// the bridge's test page in the test build.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace voxt::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-3f2a.js"
  std::span<const std::uint8_t> bytes;
};

enum class PageKind {
  built,     // apps/desktop/dist
  fallback,  // the page was missing at build time
  test,      // the bridge's test page
};

struct AssetTable {
  std::span<const Asset> files;
  PageKind kind;
};

// Defined by the asset bundle linked into the program.
const AssetTable& embedded_page();

// The file for a request path ("/" and unknown paths without an extension give index.html, so
// the page's own routes load it); nullptr when there is none.
const Asset* find_asset(const AssetTable& table, std::string_view request_path);

std::string_view mime_type(std::string_view path);

// A random token of 64 hexadecimal digits from the system's entropy source.
std::expected<std::string, std::string> random_token();

}  // namespace voxt::shell
