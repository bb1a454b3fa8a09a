// The desktop back end's own settings, kept in settings.json in its data directory so that they
// hold whether or not a page is open. Read at start; written whole through a temporary file,
// fsync and rename, so that a crash or a full disk leaves the old file or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace voxt::commands {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct DesktopSettings {
  // A phone pairing without the code waits for the desktop user's answer.
  bool pairing_approval_required = true;
  bool operator==(const DesktopSettings&) const = default;
};

// The settings in `file`; defaults for a missing file, and for a key that is missing or of the
// wrong type. An unreadable or broken file gives its error (the caller keeps the defaults).
std::expected<DesktopSettings, std::string> load_settings(const std::filesystem::path& file);

// Writes `settings` to `file` (creating its directory), keeping keys this build does not know.
std::expected<void, std::string> save_settings(const std::filesystem::path& file,
                                               const DesktopSettings& settings);

}  // namespace voxt::commands
