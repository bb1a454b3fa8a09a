// The virtual camera backend of this platform: every JPEG frame is decoded (libjpeg-turbo),
// converted to NV12 and published in the shared frame file (frame_file.hpp), which
// voxtrel-camera turns into a v4l2loopback camera. Nothing here registers a system camera, so
// status() says so and ensure_ready() refuses, both naming the file.
//
// Only 540 × 960 colour images are taken. The buffers are allocated once; the file is mapped on
// the first good frame and kept mapped (a failed mapping is tried again with the next frame).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voxt_virtual_camera/frame_file.hpp"
#include "voxt_virtual_camera/jpeg_codec.hpp"
#include "voxt_virtual_camera/virtual_camera_backend.hpp"

namespace voxt::camera {

inline constexpr std::string_view kVirtualCameraDeviceName = "手机摄像头";

// "No system camera device on Linux: frames are published to {path}. Use voxtrel-camera to feed
// a v4l2loopback camera."
std::string no_system_camera_issue(const std::filesystem::path& file);

class FrameFileBackend final : public VirtualCameraBackend {
 public:
  // At the location rule's path (default_frame_file_location()), or at `location`.
  static std::expected<FrameFileBackend, std::string> create(
      std::optional<FrameFileLocation> location = std::nullopt);

  VirtualCameraStatus status() override;
  std::expected<VirtualCameraStatus, std::string> ensure_ready() override;
  std::expected<void, std::string> push_jpeg(std::span<const std::uint8_t> jpeg) override;
  // The last frame stays in the file, as a paused camera shows its last picture.
  void stop() override {}

  const std::filesystem::path& frame_file() const { return location_.file; }
  // The sequence of the last frame published by this backend (0 before the first).
  std::uint64_t frame_sequence() const { return writer_ ? writer_->sequence() : 0; }

 private:
  FrameFileBackend(FrameFileLocation location, JpegDecoder decoder);

  FrameFileLocation location_;
  JpegDecoder decoder_;
  std::vector<std::uint8_t> rgb_;   // one decoded frame, allocated once
  std::vector<std::uint8_t> nv12_;  // its conversion, allocated once
  std::optional<FrameFileWriter> writer_;
};

}  // namespace voxt::camera
