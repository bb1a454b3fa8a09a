// The commands that belong to the program rather than to a runtime: the user's languages, what
// this program is, and opening a link in the user's browser.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::app {

// Looks up one environment variable (nullopt when unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// A POSIX locale name as a language tag: "zh_CN.UTF-8" gives "zh-CN", "sr_RS@latin" gives
// "sr-RS"; "C", "POSIX" and empty names give nothing.
std::optional<std::string> locale_to_language_tag(std::string_view locale);

// The order gettext follows: the LANGUAGE list, then the first of LC_ALL, LC_MESSAGES, LANG
// that is set and not empty. Duplicates are dropped, order kept; never fails.
std::vector<std::string> system_preferred_languages(const EnvLookup& env);

// {"appName","targetPlatform","transportMode","frontend","backend"} in that order.
protocol::json::Json app_overview(std::string_view target_platform);

struct OpenUrlOptions {
  std::string program = "xdg-open";
  // Some browsers keep xdg-open in the foreground while they run: after this long the link
  // counts as opened and the program is reaped in the background.
  std::chrono::milliseconds wait = std::chrono::milliseconds(3000);
};

// Trims the url and accepts only "https://", "http://" and "mailto:" (case-sensitive).
// Errors: "仅支持打开 http、https 或 mailto 链接。", "无法打开外部链接：{error}",
// "打开外部下载地址失败。" (the program exited with a failure).
std::expected<void, std::string> open_external_url(std::string_view url,
                                                   const OpenUrlOptions& options = {});

}  // namespace voxt::app
