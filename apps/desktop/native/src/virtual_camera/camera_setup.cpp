/*
 * Reports what a Linux machine offers for the virtual camera: the v4l2loopback devices listed in
 * sysfs and the state of the frame file. linux_camera_setup() gathers both into one record with a
 * preferred device, and to_json() writes it out. The code only looks and creates nothing; what
 * cannot be read shows up as an empty list, an empty name or a state, not as an error.
 */
#include "voxt_virtual_camera/camera_setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "voxt_virtual_camera/frame_file.hpp"

namespace voxt::camera {
namespace {

constexpr std::string_view kModuleName = "v4l2loopback";

// The last component of a symbolic link's target, empty when `link` is not one.
std::string link_target_name(const std::filesystem::path& link) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(link, error);
  return error ? std::string() : target.filename().string();
}

// Takes "video" followed by digits alone: video10 gives 10, while video, video1a and a number too
// big for unsigned give nullopt. Without the check that parsing reached the end, video1a would
// pass as 1.
std::optional<unsigned> video_number(std::string_view entry) {
  constexpr std::string_view kPrefix = "video";
  if (!entry.starts_with(kPrefix) || entry.size() == kPrefix.size()) {
    return std::nullopt;
  }
  entry.remove_prefix(kPrefix.size());
  unsigned number = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), number);
  if (error != std::errc{} || end != entry.data() + entry.size()) {
    return std::nullopt;
  }
  return number;
}

bool is_loopback(const std::filesystem::path& entry) {
  if (link_target_name(entry / "device" / "driver") == kModuleName ||
      link_target_name(entry / "device" / "driver" / "module") == kModuleName) {
    return true;
  }
  // A virtual device may have no driver link, so the max_openers attribute that v4l2loopback adds
  // to its entries counts too.
  std::error_code error;
  return std::filesystem::exists(entry / "max_openers", error);
}

// Empty when the file cannot be read; getline also drops the newline that ends a sysfs value.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<LoopbackDevice> find_loopback_devices(const std::filesystem::path& sysfs_root) {
  std::vector<LoopbackDevice> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(sysfs_root / "class" / "video4linux", error);
  if (error) {
    return found;
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto number = video_number(name);
    if (!number || !is_loopback(entry.path())) {
      continue;
    }
    found.push_back({*number, "/dev/" + name, first_line(entry.path() / "name")});
  }
  // Directory order is arbitrary. Sorting by number, not by path, puts video2 before video10 and
  // makes the first entry a stable choice.
  std::ranges::sort(found, {}, &LoopbackDevice::number);
  return found;
}

// The device with our label wins; otherwise the first one, which is the lowest number when the
// list comes from find_loopback_devices().
std::optional<LoopbackDevice> preferred_loopback_device(
    const std::vector<LoopbackDevice>& devices) {
  const auto labelled = std::ranges::find(devices, kLoopbackCardLabel, &LoopbackDevice::name);
  if (labelled != devices.end()) {
    return *labelled;
  }
  return devices.empty() ? std::nullopt : std::optional(devices.front());
}

std::string_view frame_file_state_name(FrameFileState state) {
  switch (state) {
    case FrameFileState::ready:
      return "ready";
    case FrameFileState::missing:
      return "missing";
    case FrameFileState::empty:
      return "empty";
    case FrameFileState::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

FrameFileState frame_file_state(const std::filesystem::path& file) {
  struct stat info {};
  // lstat looks at the path itself, so a link whose target is gone is not "missing": it goes on to
  // the open below, fails there and counts as unreadable.
  if (::lstat(file.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return FrameFileState::missing;
  }
  auto reader = FrameFileReader::open(file);
  if (!reader) {
    return FrameFileState::unreadable;
  }
  // The same read `voxtrel-camera info` makes, so the answer is the one it would give.
  std::vector<std::uint8_t> image;
  if (reader->read(image)) {
    return FrameFileState::ready;
  }
  // Sequence 0 means nothing was ever published. A failed read at another number, such as a writer
  // stuck in mid-frame or an unknown layout, is unreadable.
  return reader->current_sequence() == 0 ? FrameFileState::empty : FrameFileState::unreadable;
}

LinuxCameraSetup linux_camera_setup(const std::filesystem::path& sysfs_root,
                                    const std::filesystem::path& frame_file) {
  LinuxCameraSetup setup;
  setup.frame_file = frame_file;
  setup.frame_state = frame_file_state(frame_file);
  setup.loopback_devices = find_loopback_devices(sysfs_root);
  setup.device = preferred_loopback_device(setup.loopback_devices);
  return setup;
}

protocol::json::Json to_json(const LinuxCameraSetup& setup) {
  using protocol::json::Json;
  Json devices = Json::array();
  for (const auto& device : setup.loopback_devices) {
    devices.push_back(Json{{"path", device.path}, {"name", device.name}});
  }
  Json out = Json::object();
  out["frameFile"] = setup.frame_file.string();
  out["frameState"] = std::string(frame_file_state_name(setup.frame_state));
  out["width"] = kCameraWidth;
  out["height"] = kCameraHeight;
  out["pixelFormat"] = "nv12";
  out["loopbackDevices"] = std::move(devices);
  out["device"] = setup.device ? Json(setup.device->path) : Json(nullptr);
  return out;
}

}  // namespace voxt::camera
