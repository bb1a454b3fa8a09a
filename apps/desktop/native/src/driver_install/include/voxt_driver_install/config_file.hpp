// Writing over the user's own configuration files (the audio server's default.pa, the PipeWire
// drop-in): a crash or a full disk midway leaves the old file or the new one, never a part, and
// a file that is a symbolic link (into a dotfiles repository, say) is left as it is.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace voxt::driver_install {

// Writes `text` to a temporary file beside `path` (the old file's mode, else 0644), syncs it,
// renames it over `path` and syncs the directory. Missing directories are made. Errors:
// "<path> is a symbolic link; it was left unchanged, so …" or "cannot write <path>: <why>".
std::expected<void, std::string> replace_config_file(const std::filesystem::path& path,
                                                     std::string_view text);

// The copy of `path` kept the first time the program changes it: "<path>.voxtrel-backup".
std::filesystem::path config_backup_path(const std::filesystem::path& path);

// Keeps the current `path` as its backup unless a backup is there already (it is never
// overwritten: it holds the file as it was before the program first touched it). Nothing to do
// when `path` does not exist.
std::expected<void, std::string> keep_config_backup_once(const std::filesystem::path& path);

// "<path> is a symbolic link; …" when it is one.
std::expected<void, std::string> refuse_symbolic_link(const std::filesystem::path& path);

}  // namespace voxt::driver_install
