// The update check: reads a small manifest from an endpoint fixed when the program is built.
// Without an endpoint (the default) it reaches no host and answers {"noUpdateSource": true}: the
// build has no update source, updates come from the system's package manager, and nothing was
// checked (so it is not "up to date", which is null). Installing is left to the system's package
// manager; an update's answer names the download page.
//
// Manifest: {"version": "0.2.0", "notes": "…" (optional), "url": "https://…" (optional)}
//
// Only https: the endpoint (a plain http one is refused before any connection), no redirect
// followed (a 3xx answer is a failure), and a manifest's url is passed on only when it is an
// https one (the page opens it in the user's browser).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "voxt_shell/command_thread.hpp"

namespace voxt::shell {

// True when `candidate` is a later dotted version than `current` ("0.1.30" < "0.2.0");
// an error for a text that is not a dotted version.
std::expected<bool, std::string> is_newer_version(std::string_view candidate,
                                                  std::string_view current);

// True for "https://<something>" (the scheme in any case).
bool is_https_url(std::string_view url);

// null when `manifest` names no newer version, else {version, notes, url}; url is null unless
// it is an https one.
std::expected<nlohmann::json, std::string> update_from_manifest(std::string_view manifest,
                                                                std::string_view current);

// The answer of a build without an update endpoint.
nlohmann::json no_update_source();

class UpdateChecker {
 public:
  // `endpoint`: "https://host[:port]/path", or empty for none. `ca_file`: certificates to
  // trust instead of the system's (tests); empty for the system's.
  UpdateChecker(std::string endpoint, std::string current_version, std::string ca_file = {})
      : endpoint_(std::move(endpoint)),
        current_(std::move(current_version)),
        ca_file_(std::move(ca_file)) {}

  // null when up to date, {version, notes, url} for a newer version, no_update_source() without
  // an endpoint. Blocks while it fetches: run it on the command thread, never on the window's.
  std::expected<nlohmann::json, std::string> check() const;

 private:
  std::string endpoint_;
  std::string current_;
  std::string ca_file_;
};

// Answers "shell_check_update" with `checker` and hands every other command to `next`.
CommandInvoker with_update_check(CommandInvoker next, const UpdateChecker& checker);

}  // namespace voxt::shell
