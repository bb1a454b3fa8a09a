// The shared frame file: the latest camera picture in NV12 at 540 × 960, for whatever turns it
// into a system camera (voxtrel-camera on Linux). One writer, any number of readers, no lock:
// a sequence lock orders them.
//
//   offset size field (little-endian)
//        0    4 magic "VXVC"
//        4    4 layout version, u32 = 2
//        8    8 sequence, u64: odd while a frame is written, even when complete (2, 4, 6, …)
//       16    8 publication time, ms since the Unix epoch
//       24    4 width, u32 = 540
//       28    4 height, u32 = 960
//       32    4 image size, u32 = 777600
//       36    4 pixel format FourCC "NV12"
//       40   24 reserved, zero
//       64  777600 NV12 image: 518400 bytes of luma, then 480 rows of 270 (Cb, Cr) pairs
//
// The writer stores an odd sequence, a full barrier, header and image, a full barrier, the even
// sequence. A reader reads the sequence, skips an odd one, copies, and reads the sequence
// again: a changed sequence means the copy is torn and is retried.
//
// Location on Linux: $XDG_RUNTIME_DIR/voxtrel/virtual-camera-frame.shared, or, without that
// variable, ${TMPDIR:-/tmp}/voxtrel-<uid>/virtual-camera-frame.shared. Either directory is ours
// alone: created with mode 0700, refused when it is a symbolic link or belongs to someone else.
// The file is created with mode 0600.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::camera {

inline constexpr std::uint32_t kCameraWidth = 540;
inline constexpr std::uint32_t kCameraHeight = 960;
inline constexpr std::size_t kCameraRgbBytes = std::size_t{kCameraWidth} * kCameraHeight * 3;
inline constexpr std::size_t kFrameImageBytes = std::size_t{kCameraWidth} * kCameraHeight * 3 / 2;
inline constexpr std::size_t kFrameFileHeaderBytes = 64;
inline constexpr std::size_t kFrameFileBytes = kFrameFileHeaderBytes + kFrameImageBytes;
inline constexpr std::array<std::uint8_t, 4> kFrameFileMagic = {'V', 'X', 'V', 'C'};
inline constexpr std::uint32_t kFrameFileVersion = 2;
inline constexpr std::array<std::uint8_t, 4> kNv12FourCc = {'N', 'V', '1', '2'};
inline constexpr std::string_view kFrameFileName = "virtual-camera-frame.shared";

// Where the frame file lives, and whether its directory is the private one of the location rule
// (which is then created and checked) or a caller's choice (only created).
struct FrameFileLocation {
  std::filesystem::path file;
  bool private_directory = true;
};

// The location rule, from the environment values given (unset: nullopt) and the user id.
FrameFileLocation frame_file_location(std::optional<std::string_view> xdg_runtime_dir,
                                      std::optional<std::string_view> tmpdir, unsigned uid);
// The same from this process's environment.
FrameFileLocation default_frame_file_location();

// Creates the file's directory as the location asks. Errors: "无法创建虚拟摄像头帧目录：…".
std::expected<void, std::string> prepare_frame_directory(const FrameFileLocation& location);

// The header fields after the magic, as a reader sees them.
struct FrameFileHeader {
  std::uint32_t version = 0;
  std::uint64_t sequence = 0;
  std::uint64_t published_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t image_bytes = 0;
  std::array<std::uint8_t, 4> format{};
};

// The writing end: the file mapped once, kept until destruction.
class FrameFileWriter {
 public:
  // Prepares the directory, opens or creates the file (never truncating it), sizes it to
  // kFrameFileBytes and maps it. Errors are the user texts "无法…虚拟摄像头…：…".
  static std::expected<FrameFileWriter, std::string> open(const FrameFileLocation& location);

  FrameFileWriter(FrameFileWriter&& other) noexcept;
  FrameFileWriter& operator=(FrameFileWriter&& other) noexcept;
  FrameFileWriter(const FrameFileWriter&) = delete;
  FrameFileWriter& operator=(const FrameFileWriter&) = delete;
  ~FrameFileWriter();

  // Publishes one NV12 image of kFrameImageBytes under the sequence lock; cannot fail.
  void publish(std::span<const std::uint8_t> nv12, std::uint64_t published_ms);
  // The sequence of the last frame this writer published (0 before the first).
  std::uint64_t sequence() const { return sequence_; }

 private:
  explicit FrameFileWriter(std::uint8_t* map) : map_(map) {}
  std::uint8_t* map_ = nullptr;
  std::uint64_t sequence_ = 0;
};

// The reading end: the file mapped read-only.
class FrameFileReader {
 public:
  // Errors: "no frame file at PATH (…)", "PATH is not a frame file (…)".
  static std::expected<FrameFileReader, std::string> open(const std::filesystem::path& file);

  FrameFileReader(FrameFileReader&& other) noexcept;
  FrameFileReader& operator=(FrameFileReader&& other) noexcept;
  FrameFileReader(const FrameFileReader&) = delete;
  FrameFileReader& operator=(const FrameFileReader&) = delete;
  ~FrameFileReader();

  // The sequence as it reads now (odd while a frame is being written).
  std::uint64_t current_sequence() const;
  // A consistent copy of header and image (image resized to kFrameImageBytes). Errors: "no
  // frame has been published yet", "the frame file holds an unknown layout (…)", or a writer
  // that kept the frame busy through every retry.
  std::expected<FrameFileHeader, std::string> read(std::vector<std::uint8_t>& image) const;

 private:
  explicit FrameFileReader(const std::uint8_t* map) : map_(map) {}
  const std::uint8_t* map_ = nullptr;
};

}  // namespace voxt::camera
