/*
 * Keeps the desktop settings in a small JSON file. Loading and saving share one reader, which
 * treats a missing file as an empty object. Loading passes on its other errors, while saving goes
 * on from an empty object, sets its own key and swaps the whole file in by a rename. Saves to the
 * same file within one process must not overlap, because they share a temporary name.
 */
#include "voxt_commands/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace voxt::commands {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kApprovalKey = "pairingApprovalRequired";
// A settings file is a few lines; anything bigger is not ours.
constexpr std::uintmax_t kLargestSettingsFile = 64 * 1024;

std::string os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::expected<Json, std::string> read_json(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return Json::object();
    }
    return std::unexpected("cannot read " + file.string() + ": " + error.message());
  }
  // Exactly 65536 bytes still pass. The check comes before the read, so an oversized file is not
  // loaded into memory.
  if (size > kLargestSettingsFile) {
    return std::unexpected(file.string() + " is larger than 64 KiB");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected("cannot open " + file.string());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exceptions are turned off, so broken text comes back as a discarded value and is tested below.
  auto json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::unexpected(file.string() + " holds no JSON object");
  }
  return json;
}

// Writes `text` to a new file beside `file`, flushes it to the disk and renames it over `file`.
std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              const std::string& text) {
  // The temporary file lies in the same directory because a rename replaces its target in one step
  // only within one file system.
  auto temporary = file;
  temporary += ".tmp-" + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(os_error("cannot create", temporary, errno));
  }
  std::size_t written = 0;
  int failure = 0;
  // A write may take only part of the text, so the loop goes on from the bytes already written; an
  // interrupted call is simply repeated.
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (failure == 0 && ::fsync(fd) != 0) {
    failure = errno;
  }
  // The descriptor is closed after a failure as well, but the first error is the one reported.
  if (::close(fd) != 0 && failure == 0) {
    failure = errno;
  }
  if (failure == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) {
    failure = errno;
  }
  // The rename is the only step that touches the real file, so after a failure the old settings
  // are still there.
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error("cannot write", file, failure));
  }
  // The rename itself is durable once the directory is.
  if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<DesktopSettings, std::string> load_settings(const std::filesystem::path& file) {
  auto json = read_json(file);
  if (!json) {
    return std::unexpected(json.error());
  }
  DesktopSettings settings;
  // A missing key or one that is not a boolean leaves the default of DesktopSettings in place and
  // is no error.
  if (const auto found = json->find(kApprovalKey); found != json->end() && found->is_boolean()) {
    settings.pairing_approval_required = found->get<bool>();
  }
  return settings;
}

std::expected<void, std::string> save_settings(const std::filesystem::path& file,
                                               const DesktopSettings& settings) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) {
    return std::unexpected("cannot create " + file.parent_path().string() + ": " + error.message());
  }
  // Keys of other builds survive; a broken file is replaced by what this build knows.
  auto json = read_json(file).value_or(Json::object());
  // Only this key changes; the ordered JSON type keeps the others in their places.
  json[std::string(kApprovalKey)] = settings.pairing_approval_required;
  return replace_file(file, json.dump(2) + "\n");
}

}  // namespace voxt::commands
