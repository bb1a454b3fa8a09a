// Start-up of the desktop back end: builds the application state in start-up order, starts the
// audio and video sync threads, the camera output thread and the run-once virtual-device
// binding, and owns them for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace voxt::commands {
struct AppState;
}

namespace voxt::app {

enum class AppRole {
  desktop,    // the desktop application
  phone_web,  // a Linux machine acting as a phone in browser mode (platform name "ios")
};

struct StartOptions {
  AppRole role = AppRole::desktop;
  // Overrides the per-user data directory (tests); empty means the XDG rule.
  std::string data_dir;
};

struct DesktopApp {
  virtual ~DesktopApp() = default;
  virtual commands::AppState& state() = 0;
  virtual AppRole role() const = 0;
  // "linux", or "ios" in the phone_web role.
  virtual std::string target_platform() const = 0;
};

// Errors carry the start-up failure texts, e.g. "control runtime init failed: …".
std::expected<std::unique_ptr<DesktopApp>, std::string> start_desktop_app(
    const StartOptions& options);

}  // namespace voxt::app
