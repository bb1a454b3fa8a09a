/*
 * Puts the BlackHole 2ch driver on a Mac by running Homebrew, osascript and the system installer
 * as child processes, and turns the outcome into a result or a sentence for the user. Control
 * starts in install_blackhole_macos: a driver already present only gets the audio service
 * restarted; otherwise brew is found or installed, the package is fetched and located, and one
 * elevated command installs it. When no package file turns up, the cask install with a password
 * prompt script takes over. Children are started by MacosSystem::run, which places the program
 * under the root, collects the output and waits for the exit. Prompt and install scripts are
 * temporary files, removed by the function that wrote them once their child has ended.
 */
#include "voxt_driver_install_macos/macos_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "voxt_protocol/text.hpp"

extern char** environ;

namespace voxt::driver_install {

namespace {

namespace fs = std::filesystem;

// Tried in this order, and the first regular file wins. The entries are absolute system paths, so
// they go through at() before the disk is asked.
constexpr std::array<std::string_view, 3> kBrewLocations = {
    "/opt/homebrew/bin/brew", "/usr/local/bin/brew", "/home/linuxbrew/.linuxbrew/bin/brew"};
// The "|| true" lets the command succeed even when killall fails, so a restart that did not work
// cannot turn a finished installation into an error.
constexpr std::string_view kRestartAudio = "/usr/bin/killall coreaudiod || true";
constexpr std::string_view kCask = "blackhole-2ch";

// Error 2, for instance, gives "No such file or directory (os error 2)".
std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

// Only A to Z change: file names and tool output are not text of any one locale.
std::string ascii_lower(std::string text) {
  // Taking unsigned char keeps the bytes of multi-byte UTF-8 characters above 'Z', so they pass
  // through unchanged.
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

std::string trimmed(std::string_view text) {
  return std::string(protocol::trim_white_space(text));
}

// A path that is missing or cannot be examined counts as no file instead of throwing. Symbolic
// links are followed, so a link to a regular file counts as one.
bool regular_file_at(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The map gives each name one value: an override replaces the inherited entry instead of adding a
// second one with the same name, which programs might resolve either way.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
    // Entries without '=' are dropped.
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) {
      values[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
  }
  for (const auto& [name, value] : overrides) {
    values[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : values) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// Reads both pipes to their ends without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    // There is no timeout, so the wait lasts as long as a process holds a write end open. A
    // failure other than an interrupted call ends the reading with whatever has arrived.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hangup, and
      // the read that returns 0 is what ends its turn.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const auto got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor. The descriptor itself is closed by run,
        // not here.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

ChildCommand brew_with(const fs::path& brew, std::vector<std::string> args) {
  auto command = macos_user_brew_command(brew);
  command.args = std::move(args);
  return command;
}

// The line naming the package may be on either stream. The newline between them keeps the last
// line of one from running into the first line of the other.
std::string fetch_text(const ChildOutput& output) {
  return output.out + "\n" + output.err;
}

// The package the fetch left behind: a "Downloaded to:" line naming an existing file, else the
// last matching package in Homebrew's downloads directory.
std::optional<fs::path> find_package(const MacosSystem& system, const fs::path& brew,
                                     std::string_view fetched) {
  // The "<=" gives an empty text, or the empty rest after a final newline, one harmless pass; the
  // missing newline then ends the loop.
  std::size_t start = 0;
  while (start <= fetched.size()) {
    const auto end = fetched.find('\n', start);
    auto line =
        fetched.substr(start, end == std::string_view::npos ? fetched.size() - start : end - start);
    const auto text = protocol::trim_white_space(line);
    if (text.starts_with("Downloaded to:")) {
      const fs::path candidate(trimmed(text.substr(std::string_view("Downloaded to:").size())));
      // The path is taken as brew printed it, without the root. A line naming a file that does not
      // exist is passed over and the search goes on to the next line.
      if (regular_file_at(candidate)) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  // Reached only when no line named an existing file. If brew cannot tell its cache directory, the
  // empty result sends the caller to the cask install.
  auto cache = system.run(brew_with(brew, {"--cache"}));
  if (!cache || !cache->success) {
    return std::nullopt;
  }
  const fs::path downloads = fs::path(trimmed(cache->out)) / "downloads";
  std::error_code error;
  if (!fs::is_directory(downloads, error)) {
    return std::nullopt;
  }
  std::vector<fs::path> packages;
  // The error-code forms end the loop on a failed step instead of throwing; packages collected up
  // to then still count.
  for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    // A name that is not valid UTF-8 is changed by utf8_lossy, becomes an empty string here and so
    // matches nothing.
    const auto lower = ascii_lower(protocol::utf8_lossy(name) == name ? name : std::string());
    // "abc--BlackHole2ch-0.6.0.PKG" matches after lowering; "BlackHole16ch.pkg" fails for want of
    // "2ch", and a .zip fails on its ending.
    if (lower.find("blackhole") != std::string::npos && lower.find("2ch") != std::string::npos &&
        lower.ends_with(".pkg")) {
      packages.push_back(it->path());
    }
  }
  if (packages.empty()) {
    return std::nullopt;
  }
  // Names are compared as text, so of "abc--BlackHole2ch-0.5.0.pkg" and
  // "abc--BlackHole2ch-0.6.0.PKG" the second sorts last and is returned.
  std::ranges::sort(packages, [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return packages.back();
}

// The outcome is read from the disk, not from the exit status of the tool that ran: without the
// driver's directory the status is "launched", with no device name, and the user is asked to
// detect again later.
DriverInstallResult report(const MacosSystem& system) {
  if (blackhole_2ch_driver_present(system)) {
    return DriverInstallResult{"installed",
                               "BlackHole 已安装，正在自动检测设备。",
                               std::string(kBlackHoleDeviceName),
                               true,
                               false,
                               false,
                               {},
                               {}};
  }
  return DriverInstallResult{
      "launched",   "安装流程已结束。若尚未出现 BlackHole 2ch，请稍候后点重新检测。",
      std::nullopt, true,
      false,        false,
      {},           {}};
}

// Brew calls sudo itself here, and its child has no terminal to ask on, so the password comes from
// a prompt script named in the environment.
std::expected<DriverInstallResult, std::string> install_cask(const MacosSystem& system,
                                                             const fs::path& brew) {
  auto askpass = write_temp_executable(system, "brew-askpass", askpass_script("BlackHole"));
  if (!askpass) {
    return std::unexpected(askpass.error());
  }
  auto command = brew_with(brew, {"install", "--cask", std::string(kCask)});
  command.env.emplace_back("SUDO_ASKPASS", askpass->string());
  command.env.emplace_back("SUDO_ASKPASS_REQUIRE", "1");
  auto installed = system.run(command);
  if (!installed) {
    remove_temp_executable(*askpass);
    return std::unexpected("无法安装 BlackHole：" + installed.error());
  }
  // run returns only after brew has exited, so the script is no longer needed. It must not be
  // removed earlier, since sudo starts it while brew is running.
  remove_temp_executable(*askpass);
  if (!installed->success) {
    return std::unexpected(map_macos_driver_install_error(installed->err + installed->out));
  }
  return report(system);
}

}  // namespace

MacosSystem MacosSystem::real() {
  std::error_code error;
  auto temp = fs::temp_directory_path(error);
  return MacosSystem("/", error ? fs::path("/tmp") : temp);
}

// relative_path drops the leading "/"; joining an absolute path would discard the root. With root
// /tmp/r, "/usr/bin/which" becomes /tmp/r/usr/bin/which.
fs::path MacosSystem::at(std::string_view absolute) const {
  return root_ / fs::path(absolute).relative_path();
}

// The error side means that the child never started. A child that ran and exited with another
// status than 0, or was killed by a signal, is a value with `success` false, so callers check
// both.
std::expected<ChildOutput, std::string> MacosSystem::run(const ChildCommand& command) const {
  // A program found through PATH could be anyone's: every tool is named by its full path.
  if (!command.program.starts_with('/')) {
    return std::unexpected("not an absolute program path: " + command.program);
  }
  std::string program = at(command.program).string();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  // These pointers lead into argv_text, and those of envp into env_text. Neither vector may change
  // or go away before posix_spawn returns. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  auto env_text = environment_with(command.env);
  std::vector<char*> envp;
  for (auto& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  // -1 marks an end that was not opened, so the cleanup after a failed second pipe closes just the
  // first pair.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.capture) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // Saved at once, because the cleanup calls below may overwrite errno.
      const int error = errno;
      posix_spawn_file_actions_destroy(&actions);
      for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      return std::unexpected(os_error_text(error));
    }
    // A child that tries to read input gets end of file at once instead of waiting for someone to
    // type.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates do not inherit close-on-exec, so the started program keeps the pipes only as
    // its standard output and standard error.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildOutput output;
  // Our copies of the write ends must be closed before drain: while they are open the pipes never
  // report their end, and the reading would not finish.
  if (command.capture) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned == 0) {
      drain(out_pipe[0], err_pipe[0], output.out, output.err);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
  }
  if (spawned != 0) {
    return std::unexpected(os_error_text(spawned));
  }
  int status = 0;
  // Waiting comes after draining, because a child blocked on a full pipe would never exit. An
  // interrupted wait is repeated, so that the child is reaped and its status is real.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Converted once the whole text is there: a read of 4096 bytes can end in the middle of a
  // character, and converting piece by piece would damage it.
  output.out = protocol::utf8_lossy(output.out);
  output.err = protocol::utf8_lossy(output.err);
  return output;
}

// The link itself is examined, so even a link with a missing target counts as present. A path that
// cannot be examined counts as absent.
bool blackhole_2ch_driver_present(const MacosSystem& system) {
  std::error_code error;
  return fs::symlink_status(system.at(kBlackHoleMarker), error).type() !=
             fs::file_type::not_found &&
         !error;
}

std::optional<fs::path> resolve_homebrew_binary(const MacosSystem& system) {
  for (const auto location : kBrewLocations) {
    if (regular_file_at(system.at(location))) {
      // Returned without the root, since run adds it again when brew is started.
      return fs::path(location);
    }
  }
  // Only asked when the fixed places have nothing. No variables are overridden here, so the search
  // uses the PATH of this process.
  auto which = system.run(ChildCommand{"/usr/bin/which", {"brew"}, {}, true});
  if (!which || !which->success) {
    return std::nullopt;
  }
  const auto path = trimmed(which->out);
  if (path.empty() || !regular_file_at(path)) {
    return std::nullopt;
  }
  return fs::path(path);
}

// The prompt script comes first because its path is written into the install script. Each script
// has its own directory, so each way out after a successful write removes them one by one.
std::expected<fs::path, std::string> ensure_homebrew_installed(const MacosSystem& system) {
  auto askpass = write_temp_executable(system, "brew-askpass", askpass_script("Homebrew"));
  if (!askpass) {
    return std::unexpected(askpass.error());
  }
  auto script =
      write_temp_executable(system, "install-homebrew", homebrew_install_script(*askpass));
  if (!script) {
    remove_temp_executable(*askpass);
    return std::unexpected(script.error());
  }
  auto ran = system.run(ChildCommand{"/bin/bash", {script->string()}, {}, true});
  if (!ran) {
    remove_temp_executable(*askpass);
    remove_temp_executable(*script);
    return std::unexpected("无法启动 Homebrew 安装：" + ran.error());
  }
  remove_temp_executable(*askpass);
  remove_temp_executable(*script);
  if (!ran->success) {
    return std::unexpected(map_macos_driver_install_error(ran->err + ran->out));
  }
  // A script that ended well is not proof enough: brew is looked up again, and its absence is
  // reported as a failed installation.
  if (auto brew = resolve_homebrew_binary(system)) {
    return *brew;
  }
  return std::unexpected(std::string("Homebrew 安装失败，请重试。"));
}

// The arguments are left empty for brew_with to fill in. PATH replaces the inherited value, so
// brew finds its tools in the same places however the application was started.
ChildCommand macos_user_brew_command(const fs::path& brew) {
  return ChildCommand{brew.string(),
                      {},
                      {{"HOMEBREW_NO_AUTO_UPDATE", "1"},
                       {"HOMEBREW_NO_INSTALLED_DEPENDENTS_CHECK", "1"},
                       {"HOMEBREW_NO_ENV_HINTS", "1"},
                       {"NONINTERACTIVE", "1"},
                       {"PATH", std::string(kBrewPath)}},
                      true};
}

std::expected<fs::path, std::string> write_temp_executable(const MacosSystem& system,
                                                           std::string_view name,
                                                           std::string_view contents) {
  // A fresh directory of ours alone (mkdtemp makes it 0700 under a name nobody can guess), so
  // that no other user can plant a link or swap the script that runs with the password.
  std::string dir = (system.temp_dir() / "voxtrel-install-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `dir` itself, so the path is built from `dir`
  // only afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    return std::unexpected("无法创建安装临时目录：" + os_error_text(errno));
  }
  const auto path = fs::path(dir) / (std::string(name) + ".sh");
  // Created without execute permission, which fchmod grants once the contents are complete.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    ::rmdir(dir.c_str());
    return std::unexpected("无法写入安装脚本：" + os_error_text(error));
  }
  std::string_view rest = contents;
  int error = 0;
  // One write may take only part of the text: if 200 of 300 bytes go out, the next round sends the
  // other 100. An interrupted call is simply repeated.
  while (!rest.empty() && error == 0) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote > 0) {
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno != EINTR) {
      error = errno;
    }
  }
  // Executable by us only, set on the file we wrote (no chmod program found through PATH).
  if (error == 0 && ::fchmod(fd, 0700) != 0) {
    error = errno;
  }
  // A failed close can mean lost data, so it counts as a failed write, but it does not replace an
  // earlier error.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    remove_temp_executable(path);
    return std::unexpected("无法写入安装脚本：" + os_error_text(error));
  }
  return path;
}

// The file goes first, because fs::remove deletes a directory only when it is empty. Pass only
// paths from write_temp_executable: the parent directory is removed too.
void remove_temp_executable(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(path.parent_path(), ignored);
}

// Within single quotes the shell treats nothing but the quote as special, so each quote closes the
// string, adds an escaped quote and opens it again. Empty text gives '', still one argument.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The quoted heredoc word stops bash from expanding the dialog text. `what` goes unescaped into an
// AppleScript string, so it must hold no double quote or backslash. The typed password is printed
// to standard output, where sudo reads it.
std::string askpass_script(std::string_view what) {
  return "#!/bin/bash\n"
         "/usr/bin/osascript <<'APPLESCRIPT'\n"
         "display dialog \"Voxtrel 需要管理员密码以安装 " +
         std::string(what) +
         "\" default answer \"\" with title \"Voxtrel\" with hidden answer buttons {\"取消\", "
         "\"好\"} default button \"好\" cancel button \"取消\"\n"
         "text returned of result\n"
         "APPLESCRIPT\n";
}

// The closing "command -v brew" decides the exit status. If the download fails, bash -c gets an
// empty text and succeeds, and this last line is what fails when there is no brew; curl's message
// on standard error then leads to the network sentence.
std::string homebrew_install_script(const fs::path& askpass) {
  return "#!/bin/bash\n"
         "set -euo pipefail\n"
         "export PATH=\"/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:$PATH\"\n"
         "export NONINTERACTIVE=1\n"
         "export HOMEBREW_NO_AUTO_UPDATE=1\n"
         "export SUDO_ASKPASS=" +
         shell_single_quote(askpass.string()) +
         "\n"
         "export SUDO_ASKPASS_REQUIRE=1\n"
         "/bin/bash -c \"$(/usr/bin/curl -fsSL "
         "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"\n"
         "if [ -x /opt/homebrew/bin/brew ]; then\n"
         "  eval \"$(/opt/homebrew/bin/brew shellenv)\"\n"
         "elif [ -x /usr/local/bin/brew ]; then\n"
         "  eval \"$(/usr/local/bin/brew shellenv)\"\n"
         "fi\n"
         "command -v brew >/dev/null\n";
}

std::expected<std::string, std::string> run_elevated_macos_shell(const MacosSystem& system,
                                                                 std::string_view command) {
  // The command travels as an argument of the AppleScript, not inside its source, so it needs no
  // AppleScript quoting. It is still shell text, and callers must quote paths in it.
  auto ran = system.run(ChildCommand{
      "/usr/bin/osascript",
      {"-e", "on run argv", "-e", "do shell script (item 1 of argv) with administrator privileges",
       "-e", "end run", std::string(command)},
      {},
      true});
  if (!ran) {
    return std::unexpected("无法启动提权安装流程：" + ran.error());
  }
  const auto out = trimmed(ran->out);
  const auto err = trimmed(ran->err);
  if (ran->success) {
    return out.empty() ? err : err.empty() ? out : out + "\n" + err;
  }
  return std::unexpected(map_macos_driver_install_error(err.empty() ? out : err));
}

// The order decides when several words occur: "network down, cancel" is a cancellation. The
// Chinese word is sought in the original text, the others in the lowered one. Text that matches
// nothing, the empty one included, gets the general sentence.
std::string map_macos_driver_install_error(std::string_view text) {
  const auto lower = ascii_lower(std::string(text));
  const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("user canceled") || has("(-128)") || text.find("被取消") != std::string_view::npos ||
      has("cancel")) {
    return "已取消安装。";
  }
  if (has("homebrew as root") || has("running homebrew as root")) {
    return "安装未完成：请重新点击一键安装。";
  }
  if (has("network") || has("curl") || has("timed out") || has("could not resolve")) {
    return "安装失败：网络不可用，请检查网络后重试。";
  }
  return "BlackHole 安装失败，请重试。";
}

std::expected<DriverInstallResult, std::string> install_blackhole_macos(const MacosSystem& system) {
  // The outcome of the restart is dropped: the driver is there, so a cancelled prompt still
  // reports "already_installed".
  if (blackhole_2ch_driver_present(system)) {
    (void)run_elevated_macos_shell(system, kRestartAudio);
    return DriverInstallResult{"already_installed",
                               "已检测到 BlackHole，正在重新检测设备。",
                               std::string(kBlackHoleDeviceName),
                               true,
                               false,
                               false,
                               {},
                               {}};
  }
  auto brew = resolve_homebrew_binary(system);
  if (!brew) {
    auto installed = ensure_homebrew_installed(system);
    if (!installed) {
      return std::unexpected(installed.error());
    }
    brew = *installed;
  }
  auto fetched = system.run(brew_with(*brew, {"fetch", "--cask", std::string(kCask)}));
  if (!fetched) {
    return std::unexpected("无法下载 BlackHole：" + fetched.error());
  }
  const auto text = fetch_text(*fetched);
  if (!fetched->success) {
    // A second try without --cask, made only when the first ran and failed. If this one fails too,
    // the user's sentence comes from the first fetch's text.
    auto plain = system.run(brew_with(*brew, {"fetch", std::string(kCask)}));
    if (!plain) {
      return std::unexpected("无法下载 BlackHole：" + plain.error());
    }
    if (!plain->success) {
      return std::unexpected(map_macos_driver_install_error(text));
    }
  }
  // `text` is the first fetch's output even when the plain fetch succeeded, so a package it names
  // is preferred to one from the cache.
  const auto package = find_package(system, *brew, text);
  if (!package) {
    return install_cask(system, *brew);
  }
  // Installing and restarting share one command, so the user is asked for the password once. The
  // parentheses limit "|| true" to the restart; without them a failed installer would also count
  // as success.
  auto installed = run_elevated_macos_shell(
      system, "/usr/sbin/installer -pkg " + shell_single_quote(package->string()) +
                  " -target / && (" + std::string(kRestartAudio) + ")");
  if (!installed) {
    return std::unexpected(installed.error());
  }
  return report(system);
}

}  // namespace voxt::driver_install
