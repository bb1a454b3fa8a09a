// The frame file on a real file system: where it goes, how its directory is guarded, and the
// sequence lock between a writer and a reader running at full speed on two threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "camera_test_support.hpp"
#include "voxt_virtual_camera/frame_file.hpp"

namespace voxt::camera {
namespace {

using testing::ScratchDir;

// lstat looks at the entry itself, so a link is not mistaken for the directory it points to. The
// mask drops the file type and keeps the permission bits, so the result can be compared with 0700
// directly.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FrameFileLocation, FollowsTheRuntimeDirectoryElseAPrivateTemporaryOne) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000/voxtrel/virtual-camera-frame.shared"},
      {std::nullopt, "/var/tmp", "/var/tmp/voxtrel-1000/virtual-camera-frame.shared"},
      {std::nullopt, std::nullopt, "/tmp/voxtrel-1000/virtual-camera-frame.shared"},
      {"", "", "/tmp/voxtrel-1000/virtual-camera-frame.shared"},
  };
  // An empty variable counts as unset, as the last case shows. The user id goes only into the
  // temporary path, which users share; the runtime directory gets a plain "voxtrel".
  for (const auto& c : cases) {
    const auto location = frame_file_location(c.xdg, c.tmpdir, 1000);
    EXPECT_EQ(location.file.string(), c.expected);
    EXPECT_TRUE(location.private_directory);
  }
}

TEST(FrameFileDirectory, IsCreatedPrivateAndRefusedWhenNotOurs) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "voxtrel-1000";
  const FrameFileLocation location{dir / kFrameFileName, true};

  ASSERT_TRUE(prepare_frame_directory(location).has_value());
  EXPECT_EQ(mode_of(dir), 0700);

  // A link planted where our directory should be.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(scratch.path() / "elsewhere");
  std::filesystem::create_directory_symlink(scratch.path() / "elsewhere", dir);
  auto refused = prepare_frame_directory(location);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法创建虚拟摄像头帧目录：" + dir.string() + " is a symbolic link");
  // Opening must meet the same refusal, and the next check shows that nothing was created through
  // the link.
  EXPECT_FALSE(FrameFileWriter::open(location).has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "elsewhere" / kFrameFileName));

  // The link checks above have already run; only the part about ownership is left out without
  // root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing a directory to another user needs root";
  }
  // Removes the link itself, not its target, so that a real directory can take its place.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  refused = prepare_frame_directory(location);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "无法创建虚拟摄像头帧目录：" + dir.string() + " belongs to another user (uid 65534)");
}

TEST(FrameFileWriter, PublishesEvenSequencesWithTheHeaderIntoAPrivateFile) {
  ScratchDir scratch;
  const FrameFileLocation location{scratch.path() / "cam" / kFrameFileName, true};
  auto writer = FrameFileWriter::open(location);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(mode_of(location.file), 0600);
  EXPECT_EQ(std::filesystem::file_size(location.file), kFrameFileBytes);

  auto reader = FrameFileReader::open(location.file);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::vector<std::uint8_t> image;
  // The reader opens a file without a frame, and it is the read that fails, so a reader may start
  // before the first publish.
  EXPECT_EQ(reader->read(image).error(), "no frame has been published yet");

  std::vector<std::uint8_t> nv12(kFrameImageBytes, 77);
  writer->publish(nv12, 1'700'000'000'123);
  auto header = reader->read(image);
  ASSERT_TRUE(header.has_value()) << header.error();
  // A finished frame has an even sequence, and the first one is 2, as zero stands for no frame.
  EXPECT_EQ(header->sequence, 2U);
  EXPECT_EQ(header->version, 2U);
  EXPECT_EQ(header->published_ms, 1'700'000'000'123U);
  EXPECT_EQ(header->width, 540U);
  EXPECT_EQ(header->height, 960U);
  // 540 × 960 × 3 / 2: one luma byte per pixel and half as much chroma.
  EXPECT_EQ(header->image_bytes, 777'600U);
  EXPECT_EQ(header->format, kNv12FourCc);
  EXPECT_EQ(image, nv12);

  writer->publish(nv12, 1'700'000'000'200);
  EXPECT_EQ(reader->read(image)->sequence, 4U);

  // The raw bytes, as a reader in another language would see them.
  std::ifstream in(location.file, std::ios::binary);
  std::vector<char> head(64);
  in.read(head.data(), 64);
  EXPECT_EQ(std::string(head.data(), 4), "VXVC");
  EXPECT_EQ(std::string(head.data() + 36, 4), "NV12");
  // The lowest byte of the sequence, stored little-endian at offset 8: 4 after two frames.
  EXPECT_EQ(static_cast<unsigned char>(head[8]), 4);
  // The rest of the 64 bytes after the format code is zero.
  EXPECT_TRUE(std::all_of(head.begin() + 40, head.end(), [](char c) { return c == 0; }));
}

TEST(FrameFileWriter, ReusesAnExistingFileWithoutTruncatingIt) {
  ScratchDir scratch;
  const FrameFileLocation location{scratch.path() / kFrameFileName, false};
  {
    // A bigger file from an earlier run whose picture must survive until the next frame.
    std::ofstream out(location.file, std::ios::binary);
    // 4096 bytes too long, so opening has to cut the tail to the exact size while leaving the
    // bytes before it as they were.
    std::vector<char> old(kFrameFileBytes + 4096, 'x');
    out.write(old.data(), static_cast<std::streamsize>(old.size()));
  }
  struct stat before {};
  ASSERT_EQ(::stat(location.file.c_str(), &before), 0);
  auto writer = FrameFileWriter::open(location);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  struct stat after {};
  ASSERT_EQ(::stat(location.file.c_str(), &after), 0);
  // The same inode means the file was not replaced, so a reader that already has it open goes on
  // seeing new frames.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::filesystem::file_size(location.file), kFrameFileBytes);
  std::ifstream in(location.file, std::ios::binary);
  std::vector<char> kept(kFrameFileBytes);
  in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
  EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](char c) { return c == 'x'; }));
}

// One thread publishes solid frames as fast as it can, another reads with the reader's protocol:
// an accepted frame mixing two frames, or a sequence going back, is a broken lock.
TEST(FrameFileSequenceLock, NoAcceptedFrameIsTornUnderLoad) {
  ScratchDir scratch;
  const FrameFileLocation location{scratch.path() / kFrameFileName, false};
  auto writer = FrameFileWriter::open(location);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  std::vector<std::uint8_t> frame(kFrameImageBytes, 1);
  // Published before the reader starts, so there is a frame from the first read on.
  writer->publish(frame, 1);

  std::atomic<bool> done{false};
  std::thread publisher([&] {
    std::uint8_t level = 1;
    // Relaxed order is enough: the flag only ends the loop, and the join is what synchronises the
    // threads.
    while (!done.load(std::memory_order_relaxed)) {
      // Runs 2, 3, up to 250 and then 1 again, so neighbouring frames always differ and a mix of
      // two shows.
      level = static_cast<std::uint8_t>(level % 250 + 1);
      std::fill(frame.begin(), frame.end(), level);
      // The level doubles as the timestamp, so a header from one frame with the image of another
      // is caught too.
      writer->publish(frame, level);
    }
  });

  auto reader = FrameFileReader::open(location.file);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::vector<std::uint8_t> image;
  std::uint64_t last_sequence = 0;
  int distinct = 0;
  int torn = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Runs for at least 1.5 seconds, and longer on a slow machine until 50 different frames were
  // seen.
  while (std::chrono::steady_clock::now() < until || distinct < 50) {
    const auto header = reader->read(image);
    if (!header) {
      continue;  // busy through every retry; not a torn frame
    }
    // Equal is allowed, since the reader can be faster than the publisher and get the same frame
    // twice.
    ASSERT_GE(header->sequence, last_sequence);
    if (header->sequence != last_sequence) {
      ++distinct;
    }
    last_sequence = header->sequence;
    const std::uint8_t level = image[0];
    if (std::any_of(image.begin(), image.end(), [&](std::uint8_t b) { return b != level; }) ||
        header->published_ms != level) {
      ++torn;
    }
  }
  done = true;
  publisher.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GE(distinct, 50);
}

}  // namespace
}  // namespace voxt::camera
