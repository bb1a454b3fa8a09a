/*
 * Fetches an update manifest over HTTPS and decides whether it offers a newer version than the
 * running one. UpdateChecker::check vets the endpoint, makes one GET and passes the body to
 * update_from_manifest, which compares the versions and builds the JSON for the page. The result
 * is an object for an update, JSON null when nothing is newer, or an error text; an empty endpoint
 * gives a marker object instead. with_update_check puts this behind one command name and passes
 * other names on. The check blocks on the network, so it must run on a thread that may wait.
 */
#include "voxt_shell/update_check.hpp"

#include <httplib.h>

#include <charconv>
#include <vector>

namespace voxt::shell {
namespace {

// Turns "v0.1.31+build7" into {0, 1, 31}. One leading v is dropped, and any empty, non-numeric or
// overflowing part makes the whole text invalid.
std::expected<std::vector<unsigned long>, std::string> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  // A pre-release or build suffix does not take part in the comparison.
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<unsigned long> parts;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit without an error, so "1x" would read as 1 without
    // the end check. Overflow is reported through error.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size()) {
      return std::unexpected("not a version");
    }
    parts.push_back(value);
    if (dot == std::string_view::npos)
      return parts;
    // After a trailing dot the text is now empty, so the next pass finds an empty part and fails.
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Refuses a bare scheme and also keeps url[i] in range below.
  if (url.size() <= kScheme.size())
    return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i])
      return false;
  }
  return true;
}

std::expected<bool, std::string> is_newer_version(std::string_view candidate,
                                                  std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a || !b)
    return std::unexpected("bad version in update manifest");
  // Vectors compare part by part, but a longer one beats its own prefix: {0,1,30,0} would count as
  // newer than {0,1,30}. Padding both with zeros to the longer length makes them equal. The first
  // resize must come first, as the second takes its size from it.
  a->resize(std::max(a->size(), b->size()), 0);
  b->resize(a->size(), 0);
  return *a > *b;
}

std::expected<nlohmann::json, std::string> update_from_manifest(std::string_view manifest,
                                                                std::string_view current) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test.
  const auto document = nlohmann::json::parse(manifest, nullptr, false);
  // contains() must come before the lookup: on a const document, operator[] with a missing key is
  // undefined behaviour.
  if (!document.is_object() || !document.contains("version") || !document["version"].is_string()) {
    return std::unexpected("update manifest without a version");
  }
  const std::string version = document["version"].get<std::string>();
  const auto newer = is_newer_version(version, current);
  if (!newer)
    return std::unexpected(newer.error());
  if (!*newer)
    return nlohmann::json(nullptr);
  const auto text_or_null = [&](const char* key) {
    return document.contains(key) && document[key].is_string() ? document[key]
                                                               : nlohmann::json(nullptr);
  };
  // The page hands the url to the system's opener: any other scheme (a file, a plain http page
  // that anyone on the way could swap) is dropped.
  nlohmann::json url = text_or_null("url");
  if (url.is_string() && !is_https_url(url.get<std::string>()))
    url = nullptr;
  // The version goes out as the manifest wrote it, with any leading v or suffix.
  return nlohmann::json{{"version", version}, {"notes", text_or_null("notes")}, {"url", url}};
}

nlohmann::json no_update_source() {
  return nlohmann::json{{"noUpdateSource", true}};
}

std::expected<nlohmann::json, std::string> UpdateChecker::check() const {
  if (endpoint_.empty())
    return no_update_source();
  if (!is_https_url(endpoint_))
    return std::unexpected("update endpoint is not https: " + endpoint_);
  const auto path_start = endpoint_.find('/', std::string_view("https://").size());
  if (path_start == std::string::npos)
    return std::unexpected("bad update endpoint " + endpoint_);
  httplib::Client client(endpoint_.substr(0, path_start));
  // Both limits are in seconds and apply separately, so a slow server can hold the caller for
  // longer than ten.
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  // A redirect could lead to plain http or anywhere else: the endpoint answers itself or fails.
  client.set_follow_location(false);
  client.enable_server_certificate_verification(true);
  // Without a file of its own, the client keeps its default trust store.
  if (!ca_file_.empty())
    client.set_ca_cert_path(ca_file_);
  const auto response = client.Get(endpoint_.substr(path_start));
  // An empty result means no HTTP answer arrived, for example because the connection was refused
  // or the certificate was rejected.
  if (!response)
    return std::unexpected("update check failed: " + httplib::to_string(response.error()));
  // A redirect would fail the test for 200 anyway; it is caught first so that the message can say
  // why.
  if (response->status >= 300 && response->status < 400) {
    return std::unexpected("update check failed: HTTP " + std::to_string(response->status) +
                           " (redirects are not followed)");
  }
  if (response->status != 200) {
    return std::unexpected("update check failed: HTTP " + std::to_string(response->status));
  }
  return update_from_manifest(response->body, current_);
}

// The returned invoker owns next but only refers to checker, which must outlive it.
CommandInvoker with_update_check(CommandInvoker next, const UpdateChecker& checker) {
  return [next = std::move(next), &checker](std::string_view name,
                                            const nlohmann::json& arguments) -> CommandOutcome {
    if (name != "shell_check_update")
      return next(name, arguments);
    // The command's arguments are ignored. A failed check becomes a command_error that carries the
    // checker's text, while null passes through as a normal answer.
    auto update = checker.check();
    if (!update) {
      return std::unexpected(
          command_result::DispatchError::of(command_result::DispatchFailure::command_error,
                                            user_text::unexpected(std::move(update.error()))));
    }
    return command_result::CommandResult{command_result::CommandJson(std::move(*update))};
  };
}

}  // namespace voxt::shell
