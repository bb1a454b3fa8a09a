/*
 * Replaces a configuration file in one step and keeps a single backup of its first state. The new
 * text goes to a temporary file in the same directory, which is synced and then renamed over the
 * target; a failure before the rename removes the temporary file and leaves the target alone. The
 * backup is a hard link to the existing file, which works only because the replacement is a new
 * file and never written into the old one. A caller that wants the backup must therefore make it
 * before replacing. Errors come back as text that names the path.
 */
#include "voxt_driver_install/config_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace voxt::driver_install {
namespace {

// Takes the error number as an argument, because later calls may change errno.
std::string cannot_write(const std::filesystem::path& path, int error) {
  return "cannot write " + path.string() + ": " + std::strerror(error);
}

std::expected<void, std::string> write_all(int fd, std::string_view text,
                                           const std::filesystem::path& path) {
  // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
  // other 6. One interrupted by a signal is repeated.
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk; repeating it could
      // loop for ever.
      return std::unexpected(cannot_write(path, wrote < 0 ? errno : ENOSPC));
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// A synced file under a temporary name beside `path`, with `mode`; its name on success.
std::expected<std::filesystem::path, std::string> write_temporary(const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  mode_t mode) {
  // mkostemp needs the six X at the end and overwrites them in this string. The same directory
  // means the same file system, without which the rename would fail.
  std::string name = path.string() + ".voxtrel-tmp-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) {
    return std::unexpected(cannot_write(path, errno));
  }
  auto written = write_all(fd, text, path);
  // fchmod ignores the umask, so the mode is exact. The sync comes before the rename, or a crash
  // could leave the new name on unwritten data.
  if (written && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
    written = std::unexpected(cannot_write(path, errno));
  }
  // Closes in every case, but an earlier error is the one that is kept.
  if (::close(fd) != 0 && written) {
    written = std::unexpected(cannot_write(path, errno));
  }
  if (!written) {
    ::unlink(name.c_str());
    return std::unexpected(written.error());
  }
  return std::filesystem::path(name);
}

// Makes the rename itself last. Failures are ignored, since the new file is already in place by
// then; an empty path means the current directory.
void sync_directory(const std::filesystem::path& directory) {
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, std::string> refuse_symbolic_link(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it. A path that cannot be examined,
  // such as a missing file, passes.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return std::unexpected(path.string() +
                           " is a symbolic link; it was left unchanged, so the Voxtrel Microphone "
                           "lasts until the audio server restarts");
  }
  return {};
}

std::expected<void, std::string> replace_config_file(const std::filesystem::path& path,
                                                     std::string_view text) {
  if (auto plain = refuse_symbolic_link(path); !plain) {
    return plain;
  }
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected("cannot write " + path.string() + ": " + error.message());
  }
  mode_t mode = 0644;
  if (struct stat info{}; ::stat(path.c_str(), &info) == 0) {
    // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
    mode = info.st_mode & 07777;
  }
  auto temporary = write_temporary(path, text, mode);
  if (!temporary) {
    return std::unexpected(temporary.error());
  }
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int failure = errno;
    ::unlink(temporary->c_str());
    return std::unexpected(cannot_write(path, failure));
  }
  sync_directory(path.parent_path());
  return {};
}

std::filesystem::path config_backup_path(const std::filesystem::path& path) {
  return path.string() + ".voxtrel-backup";
}

std::expected<void, std::string> keep_config_backup_once(const std::filesystem::path& path) {
  const auto backup = config_backup_path(path);
  struct stat info {};
  // Anything under the backup name counts, even a dangling link.
  if (::lstat(backup.c_str(), &info) == 0) {
    return {};
  }
  if (::lstat(path.c_str(), &info) != 0) {
    return {};
  }
  // A second name for the file as it is: the replacement renamed over `path` leaves this one
  // as it was, and linking never replaces a backup that appeared meanwhile.
  if (::link(path.c_str(), backup.c_str()) == 0 || errno == EEXIST) {
    return {};
  }
  return std::unexpected("cannot keep a copy of " + path.string() + " as " + backup.string() +
                         ": " + std::strerror(errno));
}

}  // namespace voxt::driver_install
