/*
 * Answers questions that need no runtime: which languages the user prefers, what this program is,
 * and whether a link could be handed to the desktop's opener. Languages come from locale variables
 * read through a lookup the caller passes in; each is reduced to a tag and kept once, in order of
 * preference. A link is trimmed, checked against the accepted schemes and given to a child
 * process, which is polled until it exits or the wait runs out. Nothing is stored between calls,
 * but a detached thread may outlive one to reap a slow child.
 */
#include "voxt_app/system_commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "voxt_net/error.hpp"
#include "voxt_protocol/text.hpp"

extern char** environ;

namespace voxt::app {

namespace {

constexpr std::string_view kUnsupportedSchemeText = "仅支持打开 http、https 或 mailto 链接。";
constexpr std::string_view kOpenFailedText = "打开外部下载地址失败。";

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, so its storage must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
}

std::optional<std::string> locale_to_language_tag(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    return std::nullopt;
  }
  std::string tag(locale);
  std::ranges::replace(tag, '_', '-');
  return tag;
}

std::vector<std::string> system_preferred_languages(const EnvLookup& env) {
  std::vector<std::string> tags;
  const auto add = [&](std::string_view locale) {
    auto tag = locale_to_language_tag(locale);
    if (tag && std::ranges::find(tags, *tag) == tags.end()) {
      tags.push_back(std::move(*tag));
    }
  };
  if (const auto language = env("LANGUAGE")) {
    for (const auto part : split(*language, ':')) {
      add(part);
    }
  }
  // The first variable that is set and not empty ends the search even when it yields no tag:
  // LC_ALL=C hides LANG=de_DE.UTF-8.
  for (const auto* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const auto value = env(name); value && !value->empty()) {
      add(*value);
      break;
    }
  }
  return tags;
}

protocol::json::Json app_overview(std::string_view target_platform) {
  return protocol::json::Json{{"appName", "Voxtrel"},
                              {"targetPlatform", target_platform},
                              {"transportMode", "lan / low latency"},
                              {"frontend", "React + TypeScript in WebKitGTK"},
                              {"backend", "C++23 with libpulse"}};
}

std::expected<void, std::string> open_external_url(std::string_view url,
                                                   const OpenUrlOptions& options) {
  const std::string trimmed(protocol::trim_white_space(url));
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://") &&
      !trimmed.starts_with("mailto:")) {
    return std::unexpected(std::string(kUnsupportedSchemeText));
  }
  // argv wants writable char pointers, hence the two local copies. No shell is involved, so
  // characters such as & or ; in the link reach the program as they are.
  std::string program = options.program;
  std::string argument = trimmed;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program reads nothing from us.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself, so the check below reads
  // `spawned` and not errno.
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::unexpected("无法打开外部链接：" + net::NetError::from_errno(spawned).text());
  }
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
      }
      return std::unexpected(std::string(kOpenFailedText));
    }
    // waitpid has no child to report, for instance because SIGCHLD is ignored and the system
    // reaped it. The exit status is then unknowable, and the link counts as opened.
    if (done < 0 && errno != EINTR) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: the browser has the link. Reap the program whenever it ends.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace voxt::app
