// The record both driver commands answer with, and the result file a post-installation step
// may leave in the installation work directory for the page to take once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::driver_install {

struct DriverInstallResult {
  std::string status;  // "already_installed", "installed", "installed_not_persisted",
                       // "launched"; a file may say more
  std::string message;
  std::optional<std::string> detected_device_name;
  bool needs_recheck = true;
  bool opened_external_page = false;
  bool used_bundled_installer = false;
  // The code of `message` and its values (an object), when the maker knows them
  // (docs/COMMANDS.md); empty and null for a result read from a file or made on macOS, whose
  // text the command table recognises.
  std::string message_code;
  nlohmann::ordered_json message_params;
  bool operator==(const DriverInstallResult&) const = default;
};

// All six keys in order, an absent device name as null.
protocol::json::Json encode(const DriverInstallResult& result);

// Parses the file's text: leading byte-order marks dropped and white space trimmed first.
// status, message, needsRecheck, openedExternalPage and usedBundledInstaller are required,
// detectedDeviceName may be missing or null, a key that occurs twice is an error, other keys
// are ignored. Errors: "驱动安装结果为空，请重新检测或重新安装 VB-CABLE。" for an empty text,
// "驱动安装结果解析失败：{why}" otherwise. Pure.
std::expected<DriverInstallResult, std::string> parse_driver_install_result(std::string_view text);

// $XDG_RUNTIME_DIR/voxtrel/driver-install, or, without that variable,
// ${TMPDIR:-/tmp}/voxtrel-<uid>/driver-install: a directory of this user's alone (as the
// virtual camera's frame file's), never one shared with other users.
std::filesystem::path driver_install_work_directory(std::optional<std::string_view> xdg_runtime_dir,
                                                    std::optional<std::string_view> tmpdir,
                                                    unsigned uid);
// The rule above with this process's environment and effective user.
std::filesystem::path driver_install_work_directory();

inline constexpr std::string_view kResultFileName = "postinstall-result.json";
// A result record is a few hundred bytes; a bigger file is not one.
inline constexpr std::size_t kMaxResultFileBytes = 64 * 1024;

// Takes the result file in `work_dir` once: null when there is none; deleted after a
// successful read, left in place after an error so the next call meets the same error.
// `work_dir` and its parent are created with mode 0700 when missing and must be directories of
// this user, not symbolic links; `work_dir`'s mode is narrowed to 0700, a parent that others may
// write to is refused. The file is opened without
// following a symbolic link and without waiting (a FIFO), and must be a regular file of this
// user of at most kMaxResultFileBytes.
std::expected<std::optional<DriverInstallResult>, std::string>
consume_pending_driver_install_result(const std::filesystem::path& work_dir);

}  // namespace voxt::driver_install
