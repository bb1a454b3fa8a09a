/*
 * Picks up the record that a driver installation leaves in a private work directory and turns it
 * into a DriverInstallResult. The work directory is named from the environment; consuming a
 * pending result checks that directory and its parent, reads the file under a size bound, verifies
 * its UTF-8, parses it and then deletes it. Failures travel as text in std::expected, while a
 * missing file is an empty optional and no error. The encoder writes the same keys that the
 * decoder reads, so the two must change together.
 */
#include "voxt_driver_install/install_result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "voxt_protocol/text.hpp"

namespace voxt::driver_install {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEmptyResultText = "驱动安装结果为空，请重新检测或重新安装 VB-CABLE。";
constexpr std::string_view kParseFailedPrefix = "驱动安装结果解析失败：";

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Tests a key before decode reads it. The member pointer lets one function check strings and
// booleans alike. A null value fails the type test, so it is reported as a wrong type and not as a
// missing field.
std::expected<void, std::string> require(const Json& object, const char* key,
                                         bool (Json::*is_type)() const noexcept,
                                         std::string_view type) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::unexpected("missing field `" + std::string(key) + "`");
  }
  if (!((*found).*is_type)()) {
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected " +
                           std::string(type));
  }
  return {};
}

std::expected<DriverInstallResult, std::string> decode(const Json& object) {
  if (!object.is_object()) {
    return std::unexpected(std::string("expected an object"));
  }
  // The reads below use operator[] on a const Json, which is undefined behaviour for a missing
  // key, and get, which throws on a wrong type; this loop has to pass first. The first bad field
  // in this order is the one reported.
  for (const auto& [key, check, type] :
       {std::tuple{"status", &Json::is_string, "a string"},
        std::tuple{"message", &Json::is_string, "a string"},
        std::tuple{"needsRecheck", &Json::is_boolean, "a boolean"},
        std::tuple{"openedExternalPage", &Json::is_boolean, "a boolean"},
        std::tuple{"usedBundledInstaller", &Json::is_boolean, "a boolean"}}) {
    if (auto ok = require(object, key, check, type); !ok) {
      return std::unexpected(ok.error());
    }
  }
  DriverInstallResult result;
  result.status = object["status"].get<std::string>();
  result.message = object["message"].get<std::string>();
  // Absent and null both leave the name empty; encode writes the null form.
  if (const auto name = object.find("detectedDeviceName");
      name != object.end() && !name->is_null()) {
    if (!name->is_string()) {
      return std::unexpected(
          std::string("invalid type for `detectedDeviceName`, expected a string"));
    }
    result.detected_device_name = name->get<std::string>();
  }
  result.needs_recheck = object["needsRecheck"].get<bool>();
  result.opened_external_page = object["openedExternalPage"].get<bool>();
  result.used_bundled_installer = object["usedBundledInstaller"].get<bool>();
  return result;
}

std::string errno_text(int error) {
  return os_error_text(std::error_code(error, std::generic_category()));
}

// Another user must not be able to plant the file, or a link or a FIFO in its place: the
// directory is ours alone, as the frame file's, and so is the one holding it (else the work
// directory could be swapped between the check and the open). Only the work directory's own mode
// is narrowed: the one above may be a directory the caller chose, which is refused, never changed,
// when others may write to it.
std::expected<void, std::string> make_private_directory(const std::filesystem::path& directory,
                                                        bool narrow) {
  // A work directory of one relative component, such as "jobs", has an empty parent path: there is
  // nothing to create or check.
  if (directory.empty()) {
    return {};
  }
  if (directory.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) {
      return std::unexpected(os_error_text(error));
    }
  }
  // The last component is made by mkdir so that it has no group or other permission from the
  // start. An entry that already exists is no error here: whatever it is, the checks below decide.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(directory.string() + ": " + errno_text(errno));
  }
  struct stat info {};
  // lstat describes a link itself; stat would follow it and the link test could never succeed.
  if (::lstat(directory.c_str(), &info) != 0) {
    return std::unexpected(directory.string() + ": " + errno_text(errno));
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(directory.string() + " is a symbolic link");
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(directory.string() + " is not a directory");
  }
  // An owner can change the mode at will, so the mode bits below mean something only once the
  // owner is known to be this user.
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(directory.string() + " belongs to another user (uid " +
                           std::to_string(info.st_uid) + ")");
  }
  // 022 is the write bit of group and others: 0755 gives 0 and passes, 0775 gives 020 and is
  // refused.
  if (!narrow && (info.st_mode & 022) != 0) {
    return std::unexpected(directory.string() + " is writable by other users");
  }
  // 077 covers every group and other bit: 0755 gives 055 and is cut to 0700, while a directory
  // already at 0700 is not touched.
  if (narrow && (info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(directory.string() + ": " + errno_text(errno));
  }
  return {};
}

// Owns one descriptor and closes it on every return path. A negative value stands for a failed
// open and is not closed; copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes, or null when there is none. Opened without following a link and without
// blocking (a FIFO would hold the command thread), read only when it is a regular file of ours
// and no bigger than a record can be (a link to /dev/zero would fill the memory).
std::expected<std::optional<std::string>, std::string> read_result_file(
    const std::filesystem::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    if (errno == ELOOP) {
      return std::unexpected(file.string() + " is a symbolic link");
    }
    return std::unexpected(errno_text(errno));
  }
  struct stat info {};
  // Asked of the open descriptor and not of the path, so type, owner and size belong to the very
  // file that is read below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(errno_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(file.string() + " is not a regular file");
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(file.string() + " belongs to another user (uid " +
                           std::to_string(info.st_uid) + ")");
  }
  const auto too_big = [&] {
    return file.string() + " is larger than " + std::to_string(kMaxResultFileBytes) + " bytes";
  };
  if (static_cast<std::uint64_t>(info.st_size) > kMaxResultFileBytes) {
    return std::unexpected(too_big());
  }
  // One byte of room beyond the bound tells a file that grew since fstat.
  std::string text(kMaxResultFileBytes + 1, '\0');
  std::size_t filled = 0;
  // read may deliver less than asked, so the loop runs until end of file or a full buffer, and an
  // interrupted call is repeated. A file of exactly kMaxResultFileBytes ends with filled equal to
  // the bound and passes; one byte more fails the test after the loop.
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxResultFileBytes) {
    return std::unexpected(too_big());
  }
  text.resize(filled);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

protocol::json::Json encode(const DriverInstallResult& result) {
  protocol::json::Json json;
  json["status"] = result.status;
  json["message"] = result.message;
  json["detectedDeviceName"] =
      result.detected_device_name ? protocol::json::Json(*result.detected_device_name) : nullptr;
  json["needsRecheck"] = result.needs_recheck;
  json["openedExternalPage"] = result.opened_external_page;
  json["usedBundledInstaller"] = result.used_bundled_installer;
  return json;
}

std::expected<DriverInstallResult, std::string> parse_driver_install_result(std::string_view text) {
  // Goes before the trimming and the empty test, so a text of nothing but byte order marks and
  // white space counts as empty. Several marks in a row are all dropped.
  while (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  text = protocol::trim_white_space(text);
  if (text.empty()) {
    return std::unexpected(std::string(kEmptyResultText));
  }
  // Keys of the record that occur twice are refused (a JSON object would keep only one).
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  // Keys of the outermost object arrive at depth 1, those of nested objects deeper, and only the
  // former are recorded. For {"status":"a","status":"b"} the second insert reports false and
  // duplicate becomes "status"; later repeats do not replace it. Returning true keeps every value
  // in the parsed result.
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second && !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  Json object;
  try {
    object = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(kParseFailedPrefix) + error.what());
  }
  if (duplicate) {
    return std::unexpected(std::string(kParseFailedPrefix) + "duplicate field `" + *duplicate +
                           "`");
  }
  auto result = decode(object);
  if (!result) {
    return std::unexpected(std::string(kParseFailedPrefix) + result.error());
  }
  return result;
}

// With "/run/user/1000" as the runtime directory the result is
// "/run/user/1000/voxtrel/driver-install". Without one, uid 1000 gets
// "/tmp/voxtrel-1000/driver-install", or the same below tmpdir; the uid keeps users apart in a
// shared directory. An empty value counts as unset.
std::filesystem::path driver_install_work_directory(std::optional<std::string_view> xdg_runtime_dir,
                                                    std::optional<std::string_view> tmpdir,
                                                    unsigned uid) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty()) {
    return std::filesystem::path(*xdg_runtime_dir) / "voxtrel" / "driver-install";
  }
  const std::string_view base = tmpdir && !tmpdir->empty() ? *tmpdir : std::string_view("/tmp");
  return std::filesystem::path(base) / ("voxtrel-" + std::to_string(uid)) / "driver-install";
}

std::filesystem::path driver_install_work_directory() {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  };
  return driver_install_work_directory(env("XDG_RUNTIME_DIR"), env("TMPDIR"), ::geteuid());
}

std::expected<std::optional<DriverInstallResult>, std::string>
consume_pending_driver_install_result(const std::filesystem::path& work_dir) {
  // The parent comes first, since the checks on the work directory hold only while nobody else can
  // rename it. For the default paths the parent is the "voxtrel" or "voxtrel-<uid>" directory.
  for (const auto& [directory, narrow] :
       {std::pair{work_dir.parent_path(), false}, std::pair{work_dir, true}}) {
    if (auto ready = make_private_directory(directory, narrow); !ready) {
      return std::unexpected("无法创建驱动安装临时目录：" + ready.error());
    }
  }
  const auto file = work_dir / kResultFileName;
  auto text = read_result_file(file);
  if (!text) {
    return std::unexpected("无法读取驱动安装结果文件：" + text.error());
  }
  if (!*text) {
    return std::nullopt;
  }
  // The lossy conversion replaces invalid sequences, so any difference from the input means that
  // the bytes were not valid UTF-8.
  if (protocol::utf8_lossy(**text) != **text) {
    return std::unexpected(
        std::string("无法读取驱动安装结果文件：stream did not contain valid UTF-8"));
  }
  auto result = parse_driver_install_result(**text);
  if (!result) {
    return std::unexpected(result.error());
  }
  std::error_code error;
  // Reached only once the record has parsed: a good result is taken out of the directory, a bad
  // file stays where it is. A failed removal does not withhold the result.
  std::filesystem::remove(file, error);
  return std::optional<DriverInstallResult>(std::move(*result));
}

}  // namespace voxt::driver_install
