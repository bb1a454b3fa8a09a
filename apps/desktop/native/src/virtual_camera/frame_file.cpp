/*
 * Shares the newest camera frame between processes through one memory-mapped file, a fixed header
 * followed by an NV12 image. The header's sequence number stands in for a lock: publish() makes it
 * odd while the contents change and even once they are whole, and read() keeps a copy only if the
 * number was even and unchanged around it. Neither side blocks the other. The scheme needs a
 * single writer, since publish() counts on from its own sequence_.
 */
#include "voxt_virtual_camera/frame_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace voxt::camera {

static_assert(std::endian::native == std::endian::little,
              "the frame file's integers are written in the host's order");

namespace {

// Byte positions in the header, after the magic at 0 and the version at 4. Each field sits at a
// multiple of its own size. Readers in other processes rely on them, so a change of layout needs a
// new version, which read() checks.
constexpr std::size_t kSequenceOffset = 8;
constexpr std::size_t kPublishedOffset = 16;
constexpr std::size_t kWidthOffset = 24;
constexpr std::size_t kHeightOffset = 28;
constexpr std::size_t kImageBytesOffset = 32;
constexpr std::size_t kFormatOffset = 36;
// Together with the pause this bounds a read: 2000 waits of 50 microseconds are about 0.1 s, or
// more if the scheduler oversleeps. Torn copies use up attempts as well.
constexpr int kReadAttempts = 2000;
constexpr auto kBusyPause = std::chrono::microseconds(50);

constexpr std::string_view kDirectoryError = "无法创建虚拟摄像头帧目录：";
constexpr std::string_view kOpenError = "无法打开虚拟摄像头共享缓冲区：";
constexpr std::string_view kSizeError = "无法初始化虚拟摄像头共享缓冲区：";
constexpr std::string_view kMapError = "无法映射虚拟摄像头共享缓冲区：";

std::string errno_text(int error) {
  return std::system_category().message(error);
}

std::string with_prefix(std::string_view prefix, const std::string& detail) {
  return std::string(prefix) + detail;
}

// The sequence field is only ever touched as a whole 8-byte word, so a reader in another process
// never sees half of it; the mapping is page-aligned, so the field is aligned.
std::atomic_ref<std::uint64_t> sequence_word(const std::uint8_t* map) {
  // The cast is there because atomic_ref wants a non-const object. The reader's mapping is
  // read-only, so it may only load through this; a store would fault.
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(map) + kSequenceOffset));
}

// T decides how many bytes are written, so callers name it: a type deduced from a constant could
// be wider and spill into the next field.
template <class T>
void put(std::uint8_t* map, std::size_t offset, T value) {
  std::memcpy(map + offset, &value, sizeof value);
}

template <class T>
T get(const std::uint8_t* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Closes the descriptor on each way out of the open() functions, success included, because a
// mapping stays valid after its descriptor is closed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A private directory must be a real directory of ours: in a shared /tmp another user could
// otherwise plant a link or a directory of their own there and read or swap our frames.
std::expected<void, std::string> check_private_directory(const std::filesystem::path& directory) {
  struct stat info {};
  // lstat and not stat, which would follow a link and report its target, so that the test for a
  // link could not match.
  if (::lstat(directory.c_str(), &info) != 0) {
    return std::unexpected(directory.string() + ": " + errno_text(errno));
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(directory.string() + " is a symbolic link");
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(directory.string() + " is not a directory");
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(directory.string() + " belongs to another user (uid " +
                           std::to_string(info.st_uid) + ")");
  }
  // Mask 077 picks the group and other bits: 0755 leaves 055 and is narrowed to 0700, while 0700
  // leaves 0 and is not touched. Ownership was tested first, as chmod normally needs it.
  if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(directory.string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace

// An empty variable counts as unset. The temporary directory may be shared, so the uid goes into
// the name: with neither variable set, uid 1000 gets /tmp/voxtrel-1000. Both results ask for a
// private directory.
FrameFileLocation frame_file_location(std::optional<std::string_view> xdg_runtime_dir,
                                      std::optional<std::string_view> tmpdir, unsigned uid) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty()) {
    return {std::filesystem::path(*xdg_runtime_dir) / "voxtrel" / kFrameFileName, true};
  }
  const std::string_view base = tmpdir && !tmpdir->empty() ? *tmpdir : std::string_view("/tmp");
  return {std::filesystem::path(base) / ("voxtrel-" + std::to_string(uid)) / kFrameFileName, true};
}

// The views point into the environment's own storage; the path is built from them before this
// returns, so none is kept.
FrameFileLocation default_frame_file_location() {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  };
  return frame_file_location(env("XDG_RUNTIME_DIR"), env("TMPDIR"), ::geteuid());
}

// For a private location only the last directory is created with 0700 and checked; its parents are
// made with the usual permissions.
std::expected<void, std::string> prepare_frame_directory(const FrameFileLocation& location) {
  const std::filesystem::path directory = location.file.parent_path();
  if (directory.empty()) {
    return {};
  }
  std::error_code error;
  if (!location.private_directory) {
    std::filesystem::create_directories(directory, error);
    if (error) {
      return std::unexpected(with_prefix(kDirectoryError, error.message()));
    }
    return {};
  }
  if (directory.has_parent_path()) {
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) {
      return std::unexpected(with_prefix(kDirectoryError, error.message()));
    }
  }
  // mkdir sets the mode at creation, so the directory is not open to others even for a moment. One
  // that already exists is accepted here only to be judged by the check that follows.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(with_prefix(kDirectoryError, errno_text(errno)));
  }
  if (auto checked = check_private_directory(directory); !checked) {
    return std::unexpected(with_prefix(kDirectoryError, checked.error()));
  }
  return {};
}

std::expected<FrameFileWriter, std::string> FrameFileWriter::open(
    const FrameFileLocation& location) {
  if (auto prepared = prepare_frame_directory(location); !prepared) {
    return std::unexpected(prepared.error());
  }
  // Never O_TRUNC: a reader may have the previous frame mapped, and it stays valid until ours.
  UniqueFd fd(::open(location.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return std::unexpected(with_prefix(kOpenError, errno_text(errno)));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer is about the very file that gets mapped.
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(with_prefix(kOpenError, errno_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(with_prefix(kOpenError, location.file.string() + " is not a file"));
  }
  // A new file is filled with zeros, so its sequence reads 0, which readers take as no frame yet;
  // a file already of this size keeps its contents. This must come before the mapping is used,
  // because touching a page beyond the end of the file raises SIGBUS.
  if (::ftruncate(fd.get(), static_cast<off_t>(kFrameFileBytes)) != 0) {
    return std::unexpected(with_prefix(kSizeError, errno_text(errno)));
  }
  void* map = ::mmap(nullptr, kFrameFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    return std::unexpected(with_prefix(kMapError, errno_text(errno)));
  }
  return FrameFileWriter(static_cast<std::uint8_t*>(map));
}

// The source is left with a null map, so its destructor unmaps nothing and the mapping has one
// owner. publish() must not be called on it afterwards.
FrameFileWriter::FrameFileWriter(FrameFileWriter&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), sequence_(other.sequence_) {}

FrameFileWriter& FrameFileWriter::operator=(FrameFileWriter&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) {
      ::munmap(map_, kFrameFileBytes);
    }
    map_ = std::exchange(other.map_, nullptr);
    sequence_ = other.sequence_;
  }
  return *this;
}

FrameFileWriter::~FrameFileWriter() {
  if (map_ != nullptr) {
    ::munmap(map_, kFrameFileBytes);
  }
}

// Writes in three steps: an odd number, the contents, the next even number. From sequence_ 4 the
// word goes to 5 and then 6.
void FrameFileWriter::publish(std::span<const std::uint8_t> nv12, std::uint64_t published_ms) {
  // Adding 2 keeps an even number even. UINT64_MAX - 1 is followed by 2 and not by 0, since 0
  // tells readers that nothing was published.
  const std::uint64_t next = sequence_ <= UINT64_MAX - 2 ? sequence_ + 2 : 2;
  auto sequence = sequence_word(map_);
  sequence.store(next - 1, std::memory_order_relaxed);
  // Keeps the odd number ahead of the writes below. The relaxed store alone would let them
  // overtake it, and a reader could accept half-new bytes under the old even number.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::copy(kFrameFileMagic.begin(), kFrameFileMagic.end(), map_);
  put<std::uint32_t>(map_, 4, kFrameFileVersion);
  put<std::uint64_t>(map_, kPublishedOffset, published_ms);
  put<std::uint32_t>(map_, kWidthOffset, kCameraWidth);
  put<std::uint32_t>(map_, kHeightOffset, kCameraHeight);
  put<std::uint32_t>(map_, kImageBytesOffset, static_cast<std::uint32_t>(kFrameImageBytes));
  std::copy(kNv12FourCc.begin(), kNv12FourCc.end(), map_ + kFormatOffset);
  // Extra input is cut off; a shorter image replaces only its own length and leaves the rest of
  // the previous frame in place.
  std::memcpy(map_ + kFrameFileHeaderBytes, nv12.data(), std::min(nv12.size(), kFrameImageBytes));
  // The contents must be visible before the even number declares them whole.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  sequence.store(next, std::memory_order_relaxed);
  sequence_ = next;
}

std::expected<FrameFileReader, std::string> FrameFileReader::open(
    const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected("no frame file at " + file.string() + " (" + errno_text(errno) + ")");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected("no frame file at " + file.string() + " (" + errno_text(errno) + ")");
  }
  // The whole mapping must be backed by the file, or a read past its end would raise SIGBUS. Magic
  // and layout are left to read(), as a file may be opened before its first frame.
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) < kFrameFileBytes) {
    return std::unexpected(file.string() + " is not a frame file (" + std::to_string(info.st_size) +
                           " bytes)");
  }
  void* map = ::mmap(nullptr, kFrameFileBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    return std::unexpected("cannot map " + file.string() + " (" + errno_text(errno) + ")");
  }
  return FrameFileReader(static_cast<const std::uint8_t*>(map));
}

FrameFileReader::FrameFileReader(FrameFileReader&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)) {}

FrameFileReader& FrameFileReader::operator=(FrameFileReader&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) {
      ::munmap(const_cast<std::uint8_t*>(map_), kFrameFileBytes);
    }
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

FrameFileReader::~FrameFileReader() {
  if (map_ != nullptr) {
    ::munmap(const_cast<std::uint8_t*>(map_), kFrameFileBytes);
  }
}

// The raw number: 0 before the first frame and odd while one is being written. It costs one load,
// so a caller can look for a change without copying the image.
std::uint64_t FrameFileReader::current_sequence() const {
  return sequence_word(map_).load(std::memory_order_acquire);
}

// Copies first and judges afterwards. On an error `image` may hold a torn or rejected frame, so
// its contents count only on success.
std::expected<FrameFileHeader, std::string> FrameFileReader::read(
    std::vector<std::uint8_t>& image) const {
  image.resize(kFrameImageBytes);
  std::array<std::uint8_t, kFrameFileHeaderBytes> header{};
  std::uint64_t before = 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    before = sequence_word(map_).load(std::memory_order_acquire);
    if (before == 0) {
      return std::unexpected(std::string("no frame has been published yet"));
    }
    // Odd means the writer is in the middle of a frame, or stopped there for good; the pause
    // covers the first case and the attempt limit the second.
    if (before % 2 != 0) {
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    std::memcpy(header.data(), map_, header.size());
    std::memcpy(image.data(), map_ + kFrameFileHeaderBytes, kFrameImageBytes);
    // Holds the copies before the second load, which could otherwise run early and miss a change.
    // If `before` was 6 and the word now reads 7 or 8, the copy is thrown away.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sequence_word(map_).load(std::memory_order_relaxed) != before) {
      continue;  // torn: the writer published meanwhile
    }
    if (!std::equal(kFrameFileMagic.begin(), kFrameFileMagic.end(), header.begin())) {
      return std::unexpected(std::string("no frame has been published yet"));
    }
    FrameFileHeader out;
    out.version = get<std::uint32_t>(header.data(), 4);
    // Taken from the atomic load that the check confirmed, not from the copied header bytes.
    out.sequence = before;
    out.published_ms = get<std::uint64_t>(header.data(), kPublishedOffset);
    out.width = get<std::uint32_t>(header.data(), kWidthOffset);
    out.height = get<std::uint32_t>(header.data(), kHeightOffset);
    out.image_bytes = get<std::uint32_t>(header.data(), kImageBytesOffset);
    std::copy_n(header.begin() + kFormatOffset, 4, out.format.begin());
    // Callers can then treat the image as NV12 of exactly kCameraWidth by kCameraHeight without
    // looking at the header.
    if (out.version != kFrameFileVersion || out.width != kCameraWidth ||
        out.height != kCameraHeight || out.image_bytes != kFrameImageBytes ||
        out.format != kNv12FourCc) {
      return std::unexpected("the frame file holds an unknown layout (version " +
                             std::to_string(out.version) + ", " + std::to_string(out.width) + "x" +
                             std::to_string(out.height) + ")");
    }
    return out;
  }
  // The number is the last one seen: odd points to a writer that stopped in mid-frame, even to
  // frames replaced faster than they could be copied.
  return std::unexpected("the frame stayed busy through every read (sequence " +
                         std::to_string(before) + ")");
}

}  // namespace voxt::camera
