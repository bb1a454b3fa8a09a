// The macOS installation of the BlackHole 2ch driver with one click: Homebrew (installed first
// when none is found), the driver package through the system installer with an administrator
// prompt, or the Homebrew cask, and the audio service restarted. Every child process and every
// fixed path goes through `MacosSystem`, so the flow runs anywhere against stand-ins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxt_driver_install/install_result.hpp"

namespace voxt::driver_install {

inline constexpr std::string_view kBlackHoleMarker =
    "/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver";
inline constexpr std::string_view kBlackHoleDeviceName = "BlackHole 2ch";
inline constexpr std::string_view kBrewPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// One child process: started directly (no shell in between), with the process's environment
// plus `env`, an empty standard input, and its outputs captured.
struct ChildCommand {
  std::string program;  // an absolute path (under the root); never looked up on the search path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool capture = true;  // false: outputs go where ours go
};

struct ChildOutput {
  bool success = false;  // exited normally with 0
  std::string out;       // UTF-8, invalid sequences replaced
  std::string err;
};

// The seam: child processes and the file system, both seen through `root`.
class MacosSystem {
 public:
  // `root` stands for "/" (absolute program paths and the fixed paths lie beneath it);
  // `temp_dir` is the process's temporary directory.
  MacosSystem(std::filesystem::path root, std::filesystem::path temp_dir)
      : root_(std::move(root)), temp_dir_(std::move(temp_dir)) {}
  static MacosSystem real();

  // An absolute path of the system, as it lies under the root.
  std::filesystem::path at(std::string_view absolute) const;
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  // The error is the system's text when the program cannot be started.
  std::expected<ChildOutput, std::string> run(const ChildCommand& command) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path temp_dir_;
};

bool blackhole_2ch_driver_present(const MacosSystem& system);
std::optional<std::filesystem::path> resolve_homebrew_binary(const MacosSystem& system);
std::expected<std::filesystem::path, std::string> ensure_homebrew_installed(
    const MacosSystem& system);
ChildCommand macos_user_brew_command(const std::filesystem::path& brew);
// <temp>/voxtrel-install-XXXXXX/<name>.sh: a fresh 0700 directory (mkdtemp), the file created
// exclusively without following links, made executable with fchmod (mode 0700).
std::expected<std::filesystem::path, std::string> write_temp_executable(const MacosSystem& system,
                                                                        std::string_view name,
                                                                        std::string_view contents);
// Removes such a file and its directory.
void remove_temp_executable(const std::filesystem::path& path);
// "a'b" becomes "'a'\''b'".
std::string shell_single_quote(std::string_view text);
// The prompt script; `what` is "BlackHole" or "Homebrew".
std::string askpass_script(std::string_view what);
std::string homebrew_install_script(const std::filesystem::path& askpass);
std::expected<std::string, std::string> run_elevated_macos_shell(const MacosSystem& system,
                                                                 std::string_view command);
std::string map_macos_driver_install_error(std::string_view text);

std::expected<DriverInstallResult, std::string> install_blackhole_macos(const MacosSystem& system);

}  // namespace voxt::driver_install
