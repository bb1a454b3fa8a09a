// The virtual camera output as the video runtime sees it: an interface, so that a platform that
// can register a system camera brings its own backend. The one backend built here publishes
// frames into the shared frame file (frame_file_backend.hpp).
//
// A backend is owned behind one mutex, shared by the video runtime (status, setup, stop) and the
// camera output thread (push_jpeg, and stop when the stream ends); every call holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::camera {

// Field order is the JSON key order.
struct VirtualCameraStatus {
  bool supported = false;
  bool source_registered = false;
  bool camera_registered = false;
  std::optional<bool> system_device_visible;
  bool stream_active = false;
  std::string device_name;
  std::optional<std::string> last_error;
  std::optional<std::string> issue;

  bool operator==(const VirtualCameraStatus&) const = default;
};

// {"supported":…,"sourceRegistered":…,"cameraRegistered":…,"systemDeviceVisible":…|null,
//  "streamActive":…,"deviceName":…,"lastError":…|null,"issue":…|null}
protocol::json::Json to_json(const VirtualCameraStatus& status);

class VirtualCameraBackend {
 public:
  virtual ~VirtualCameraBackend() = default;
  virtual VirtualCameraStatus status() = 0;
  // Prepares the camera for use; the error is a text for the user.
  virtual std::expected<VirtualCameraStatus, std::string> ensure_ready() = 0;
  // Publishes one frame; the error is a text for the log, the next frame is tried regardless.
  virtual std::expected<void, std::string> push_jpeg(std::span<const std::uint8_t> jpeg) = 0;
  // The stream ended: the camera should stop showing the phone's picture.
  virtual void stop() = 0;
};

}  // namespace voxt::camera
