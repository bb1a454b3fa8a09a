/*
 * Derives an identity for this device and turns it into the description a connection manager
 * starts from, and separately draws the pairing code. An id stored in the data directory wins over
 * a newly made one, so it stays the same from run to run; the new one is built from the clock and
 * process id. Pairing codes take no part in that path: a source of random 32-bit values is passed
 * in, so the mapping to digits works without the system call. Apart from the logger, which is
 * created on first use, nothing here keeps state between calls.
 */
#include "voxt_commands/identity.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "voxt_logging/logging.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::commands {

namespace {

// 4294 times 1,000,000, the largest multiple of a million that fits in 32 bits. The 967,296 values
// from here up would give the codes 000000 to 967295 one extra chance each.
constexpr std::uint32_t kPairingRejectFrom = 4'294'000'000U;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}

// A file that cannot be opened and a blank one give the same result, so the caller goes on to
// write a new id in both cases. The text is not checked for form or prefix.
std::optional<std::string> read_stored_id(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto trimmed = protocol::trim_white_space(content);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool write_id(const std::filesystem::path& file, const std::string& id) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    return false;
  }
  out << id;
  // Small writes sit in the stream's buffer, so an error such as a full disk may show only on
  // flushing; without this the result would be read too early.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string_view device_id_prefix(std::string_view platform_name) {
  if (platform_name == "ios") {
    return "ios";
  }
  if (platform_name == "android") {
    return "android";
  }
  return "desktop";
}

std::string make_device_id(std::string_view prefix, std::uint64_t unix_time_ns_low,
                           std::uint64_t unix_time_ns_high, std::uint32_t pid) {
  // The two shifts keep all 32 bits of the pid: its low 24 land in bits 40 to 63, its top 8 in
  // bits 0 to 7. So two processes that read the same time still get different ids.
  const std::uint64_t value = unix_time_ns_low ^ unix_time_ns_high ^ (std::uint64_t{pid} << 40) ^
                              (std::uint64_t{pid} >> 24);
  // Room for the 16 digits of a full 64-bit value and the terminator; 12 is only the minimum
  // width. With zero times and pid 1 the digits are 010000000000.
  char hex[17] = {};
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(value));
  return std::string(prefix) + "-" + hex;
}

std::string fresh_device_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A 64-bit count of nanoseconds lasts until the year 2554: the high half is zero until then.
  const auto low = ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
  return make_device_id(prefix, low, 0, static_cast<std::uint32_t>(::getpid()));
}

std::string load_or_create_local_device_id(const std::optional<std::filesystem::path>& data_dir,
                                           std::string_view prefix) {
  auto fresh = fresh_device_id(prefix);
  if (!data_dir) {
    return fresh;
  }
  const auto file = *data_dir / kDeviceIdFileName;
  if (auto stored = read_stored_id(file)) {
    // Returned as stored, even when its prefix differs from the one asked for.
    return *stored;
  }
  std::error_code ignored;
  // The error can be dropped because a directory that is still missing makes the write below fail,
  // which is logged.
  std::filesystem::create_directories(*data_dir, ignored);
  if (!write_id(file, fresh)) {
    log()->warn("failed to persist local device id to {}", file.string());
  }
  return fresh;
}

std::optional<std::filesystem::path> xdg_data_directory(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home,
    std::string_view app_name) {
  // The base directory specification ignores relative values.
  if (xdg_data_home && xdg_data_home->starts_with('/')) {
    return std::filesystem::path(*xdg_data_home) / app_name;
  }
  if (home && home->starts_with('/')) {
    return std::filesystem::path(*home) / ".local" / "share" / app_name;
  }
  return std::nullopt;
}

protocol::DeviceInfo local_device_for_platform(std::string_view platform_name,
                                               std::string device_id) {
  using protocol::DevicePlatform;
  if (platform_name == "ios") {
    return protocol::mobile_device(std::move(device_id), "Voxtrel iPhone", DevicePlatform::Ios);
  }
  if (platform_name == "android") {
    return protocol::mobile_device(std::move(device_id), "Voxtrel Android",
                                   DevicePlatform::Android);
  }
  if (platform_name == "macos") {
    return protocol::desktop_device(std::move(device_id), "Voxtrel (macos)", DevicePlatform::Macos);
  }
  if (platform_name == "linux") {
    return protocol::desktop_device(std::move(device_id), "Voxtrel (linux)", DevicePlatform::Linux);
  }
  // Any name not matched above is reported as Windows but keeps its own name in the label: "foo"
  // becomes "Voxtrel (foo)".
  return protocol::desktop_device(std::move(device_id),
                                  "Voxtrel (" + std::string(platform_name) + ")",
                                  DevicePlatform::Windows);
}

core::ConnectionManager default_connection_manager(std::string_view platform_name,
                                                   std::string device_id) {
  return core::ConnectionManager(local_device_for_platform(platform_name, std::move(device_id)));
}

std::expected<std::string, std::string> pairing_code_from(
    const std::function<std::expected<std::uint32_t, std::string>()>& draw) {
  for (;;) {
    auto value = draw();
    if (!value) {
      // A failed draw ends the loop at once; only values that are too high are drawn again.
      return std::unexpected("无法生成安全配对码：" + value.error());
    }
    if (*value < kPairingRejectFrom) {
      char code[8] = {};
      // Leading zeros are kept: 4,293,000,042 leaves 42 and gives "000042".
      std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(*value % 1'000'000U));
      return std::string(code);
    }
  }
}

std::expected<std::string, std::string> generate_pairing_code() {
  return pairing_code_from([]() -> std::expected<std::uint32_t, std::string> {
    std::uint32_t value = 0;
    for (;;) {
      const auto got = ::getrandom(&value, sizeof value, 0);
      if (got == static_cast<ssize_t>(sizeof value)) {
        return value;
      }
      // Saved at once, since later library calls may overwrite errno.
      const int error = errno;
      if (got < 0 && error == EINTR) {
        continue;
      }
      if (got < 0) {
        return std::unexpected(std::error_code(error, std::generic_category()).message() +
                               " (os error " + std::to_string(error) + ")");
      }
      // A short read of 4 bytes does not happen for getrandom; draw again if it ever does.
    }
  });
}

}  // namespace voxt::commands
