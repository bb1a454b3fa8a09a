// What the desktop page needs to show the exact commands that turn the frame file into a camera
// on this machine: the v4l2loopback devices that exist (read from sysfs, so the lookup takes the
// sysfs root and is tested against a fake tree) and whether `voxtrel-camera info` would find a
// frame in the frame file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::camera {

// The card label and device number the suggested `modprobe` line asks for.
inline constexpr std::string_view kLoopbackCardLabel = "Voxtrel Camera";
inline constexpr unsigned kDefaultLoopbackNumber = 10;

struct LoopbackDevice {
  unsigned number = 0;  // N of /dev/videoN
  std::string path;     // "/dev/videoN"
  std::string name;     // the card label, as sysfs gives it (without the line end)

  bool operator==(const LoopbackDevice&) const = default;
};

// The v4l2loopback devices under `sysfs_root`/class/video4linux, by number. A device is one when
// its driver or the driver's module is named v4l2loopback (device/driver, device/driver/module
// links), or, for modules that give their devices no parent, when it carries v4l2loopback's own
// attribute `max_openers`. No directory: none.
std::vector<LoopbackDevice> find_loopback_devices(const std::filesystem::path& sysfs_root);

// The device to feed: the one labelled kLoopbackCardLabel, else the lowest numbered; none when
// the list is empty.
std::optional<LoopbackDevice> preferred_loopback_device(const std::vector<LoopbackDevice>& devices);

// What `voxtrel-camera info` finds in the frame file: a frame (ready), no file (missing: the
// desktop has not received a camera frame since the file was last removed), a file without a
// frame yet (empty), or a file it cannot use (unreadable: another layout, not a frame file, no
// permission).
enum class FrameFileState { ready, missing, empty, unreadable };
std::string_view frame_file_state_name(FrameFileState state);
FrameFileState frame_file_state(const std::filesystem::path& file);

struct LinuxCameraSetup {
  std::filesystem::path frame_file;
  FrameFileState frame_state = FrameFileState::missing;
  std::vector<LoopbackDevice> loopback_devices;
  std::optional<LoopbackDevice> device;  // preferred_loopback_device(loopback_devices)
};

LinuxCameraSetup linux_camera_setup(const std::filesystem::path& sysfs_root,
                                    const std::filesystem::path& frame_file);

// {"frameFile", "frameState": "ready"|"missing"|"empty"|"unreadable", "width": 540,
//  "height": 960, "pixelFormat": "nv12", "loopbackDevices": [{"path", "name"}…],
//  "device": "/dev/videoN"|null}
protocol::json::Json to_json(const LinuxCameraSetup& setup);

}  // namespace voxt::camera
