/*
 * Carries each pushed JPEG through a header check, an RGB decode into rgb_, a conversion into
 * nv12_ and a write to the frame file. Each step returns early on failure, so a refused frame
 * leaves the previously published picture in place. Both buffers are overwritten frame by frame,
 * so push_jpeg calls must not overlap.
 */
#include "voxt_virtual_camera/frame_file_backend.hpp"

#include <spdlog/fmt/fmt.h>

#include "voxt_net/clock.hpp"
#include "voxt_virtual_camera/nv12.hpp"

namespace voxt::camera {

std::string no_system_camera_issue(const std::filesystem::path& file) {
  return fmt::format(
      "No system camera device on Linux: frames are published to {}. Use voxtrel-camera to feed "
      "a v4l2loopback camera.",
      file.string());
}

std::expected<FrameFileBackend, std::string> FrameFileBackend::create(
    std::optional<FrameFileLocation> location) {
  auto decoder = JpegDecoder::create();
  if (!decoder) {
    return std::unexpected("JPEG 解码初始化失败：" + decoder.error());
  }
  return FrameFileBackend(location ? std::move(*location) : default_frame_file_location(),
                          std::move(*decoder));
}

FrameFileBackend::FrameFileBackend(FrameFileLocation location, JpegDecoder decoder)
    : location_(std::move(location)),
      decoder_(std::move(decoder)),
      rgb_(kCameraRgbBytes),
      nv12_(kFrameImageBytes) {}

VirtualCameraStatus FrameFileBackend::status() {
  VirtualCameraStatus status;
  status.device_name = std::string(kVirtualCameraDeviceName);
  status.issue = no_system_camera_issue(location_.file);
  return status;
}

std::expected<VirtualCameraStatus, std::string> FrameFileBackend::ensure_ready() {
  return std::unexpected(no_system_camera_issue(location_.file));
}

std::expected<void, std::string> FrameFileBackend::push_jpeg(std::span<const std::uint8_t> jpeg) {
  const auto info = decoder_.read_header(jpeg);
  if (!info) {
    return std::unexpected("JPEG 解码初始化失败：" + info.error());
  }
  // Must precede the decode, because the buffers are sized for exactly this picture. A byte count
  // alone would not do: 960 × 540 also needs 1555200 bytes, but the conversion would read its
  // 2880-byte rows as 1620-byte ones.
  if (info->width != static_cast<int>(kCameraWidth) ||
      info->height != static_cast<int>(kCameraHeight)) {
    return std::unexpected(fmt::format(
        "虚拟摄像头收到不支持的视频尺寸：{}×{}，当前要求为 540×960。", info->width, info->height));
  }
  // TurboJPEG would expand greyscale to RGB without an error, so this test is what turns such a
  // frame away.
  if (info->colour != JpegColour::rgb8) {
    return std::unexpected(
        fmt::format("虚拟摄像头收到不支持的 JPEG 颜色格式：{}。", colour_name(info->colour)));
  }
  if (auto decoded = decoder_.decode_rgb(jpeg, rgb_, info->width, info->height); !decoded) {
    return std::unexpected("JPEG 解码失败：" + decoded.error());
  }
  rgb_to_nv12(rgb_, kCameraWidth, kCameraHeight, nv12_);
  const std::uint64_t published_ms = net::wall_clock_ms();
  // Opened only once a frame has decoded, so unusable input never creates the file.
  if (!writer_) {
    auto opened = FrameFileWriter::open(location_);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    writer_.emplace(std::move(*opened));
  }
  writer_->publish(nv12_, published_ms);
  return {};
}

}  // namespace voxt::camera
