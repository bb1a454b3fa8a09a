// Who this device is across runs (the device id file), the clock every command reads, and the
// pairing code a desktop shows. The pure parts take their inputs as arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voxt_core/connection_manager.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::commands {

inline constexpr std::string_view kDeviceIdFileName = "device_id";

// "ios" for the platform name ios, "android" for android, "desktop" for any other.
std::string_view device_id_prefix(std::string_view platform_name);

// <prefix>-<hex>: the low and high 64 bits of the 128-bit nanosecond time since the epoch,
// pid << 40 and pid >> 24, all exclusive-or'ed, in lower-case hex of at least 12 digits.
std::string make_device_id(std::string_view prefix, std::uint64_t unix_time_ns_low,
                           std::uint64_t unix_time_ns_high, std::uint32_t pid);
// The same from the current clock and process id.
std::string fresh_device_id(std::string_view prefix);

// Reads "device_id" in `data_dir` (trimmed; blank counts as none) or creates it with a fresh
// id. Never fails: without a directory, or when writing fails (one WARN line), the fresh id
// lasts for this run only.
std::string load_or_create_local_device_id(const std::optional<std::filesystem::path>& data_dir,
                                           std::string_view prefix);

// The per-user data directory of a Linux program: $XDG_DATA_HOME/<app> when that is an
// absolute path, else $HOME/.local/share/<app>; absent when neither is usable.
std::optional<std::filesystem::path> xdg_data_directory(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home,
    std::string_view app_name);

// The local description for a build's platform name: ios and android are phones, macos a
// desktop, anything else a desktop named after the platform.
protocol::DeviceInfo local_device_for_platform(std::string_view platform_name,
                                               std::string device_id);
core::ConnectionManager default_connection_manager(std::string_view platform_name,
                                                   std::string device_id);

// Six decimal digits from a uniform draw: values at or above 4,294,000,000 are drawn again so
// that every code is equally likely. `draw` returns 32 random bits or the system's error text;
// a failure gives "无法生成安全配对码：<error>".
std::expected<std::string, std::string> pairing_code_from(
    const std::function<std::expected<std::uint32_t, std::string>()>& draw);
// The same with the operating system's entropy (getrandom).
std::expected<std::string, std::string> generate_pairing_code();

}  // namespace voxt::commands
