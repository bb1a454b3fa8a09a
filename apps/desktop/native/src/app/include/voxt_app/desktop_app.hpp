// Start-up of the desktop back end: builds the application state in start-up order, starts the
// audio sync thread and the video pump, the camera output thread and the run-once virtual-device
// binding, and owns them for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxt::commands {
struct AppState;
}

namespace voxt::app {

class PhoneCapture;

enum class AppRole {
  desktop,    // the desktop application
  phone_web,  // a Linux machine acting as a phone in browser mode (platform name "ios")
};

struct StartOptions {
  AppRole role = AppRole::desktop;
  // Overrides the per-user data directory (tests); empty means the XDG rule:
  // $XDG_DATA_HOME/voxtrel-desktop (voxtrel-phone-web in the phone_web role), else the same
  // under ~/.local/share.
  std::string data_dir;
};

struct DesktopApp {
  virtual ~DesktopApp() = default;
  virtual commands::AppState& state() = 0;
  virtual AppRole role() const = 0;
  // "linux", or "ios" in the phone_web role.
  virtual std::string target_platform() const = 0;
  // The native capture in the phone_web role; nullptr on the desktop.
  virtual PhoneCapture* phone_capture() = 0;
};

// "voxtrel-desktop" or "voxtrel-phone-web": the data directory's name for a role.
std::string_view data_directory_name(AppRole role);

// Builds the state in start-up order (device id, connection manager, pairing code, control,
// audio, video, discovery with the ports actually bound, the session service) and starts the
// audio sync thread (with the one-time virtual device binding on a desktop) and the video pump,
// each sleeping until its sockets are ready or something is due. Dropping the app stops and
// joins its threads. A desktop reads its settings from settings.json in the data directory
// (code-less pairing waits for the user's approval unless the file says otherwise).
// Errors carry the start-up failure texts, e.g. "control runtime init failed: …".
std::expected<std::unique_ptr<DesktopApp>, std::string> start_desktop_app(
    const StartOptions& options);

}  // namespace voxt::app
