// voxtrel-camera as a process against frame files written by the real backend and writer.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "../../../virtual_camera/tests/camera_test_support.hpp"
#include "voxt_virtual_camera/frame_file_backend.hpp"

namespace voxt::camera {
namespace {

using testing::ScratchDir;
using testing::solid_jpeg;

// A status of -1 means that the command could not be started or did not exit by itself, for
// example because a signal ended it.
struct Run {
  int status = -1;
  std::string output;  // standard output and error together
};

// `quiet` sends standard output away and keeps standard error.
Run run(const std::string& arguments, bool quiet = false) {
  // The order of the redirections matters: standard error is first pointed at the pipe, and only
  // then is standard output sent away. The other way round, both would be lost.
  const std::string command =
      std::string(VOXTREL_CAMERA_PATH) + " " + arguments + " 2>&1" + (quiet ? " >/dev/null" : "");
  Run result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    // Appending by length keeps zero bytes, so binary frames from raw arrive complete.
    result.output.append(chunk, got);
  }
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

class VoxtrelCameraTest : public ::testing::Test {
 protected:
  std::string file_option() const { return "--file " + file_.string(); }
  ScratchDir scratch_;
  // Initialised from scratch_, which must therefore stay declared before it.
  std::filesystem::path file_ = scratch_.path() / "voxtrel" / kFrameFileName;
};

TEST_F(VoxtrelCameraTest, WithoutAFileOrAFrameItExplainsInOneLine) {
  for (const char* command : {"info", "snapshot x.png", "raw"}) {
    const auto missing = run(file_option() + " " + command, true);
    EXPECT_EQ(missing.status, 1) << command;
    EXPECT_EQ(missing.output, "voxtrel-camera: no frame file at " + file_.string() +
                                  " (No such file or directory)\n");
  }
  // Opening the writer creates the file without publishing a frame, which must give a different
  // message from a missing file.
  auto writer = FrameFileWriter::open(FrameFileLocation{file_, true});
  ASSERT_TRUE(writer.has_value());
  for (const char* command : {"info", "raw"}) {
    const auto empty = run(file_option() + " " + command, true);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.output, "voxtrel-camera: no frame has been published yet\n");
  }
  // The command line is rejected before a frame file is opened, so no --file is needed here.
  EXPECT_EQ(run("--bogus").status, 2);
}

TEST_F(VoxtrelCameraTest, InfoAndSnapshotShowTheLatestFrame) {
  auto backend = FrameFileBackend::create(FrameFileLocation{file_, true});
  ASSERT_TRUE(backend.has_value());
  // Two different colours are pushed so that a stale picture would show. Each published frame
  // raises the sequence by two, hence the 4 expected below.
  ASSERT_TRUE(backend->push_jpeg(solid_jpeg(540, 960, 0, 0, 255)).has_value());
  ASSERT_TRUE(backend->push_jpeg(solid_jpeg(540, 960, 200, 40, 40)).has_value());

  const auto info = run(file_option() + " info");
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(info.output.starts_with("sequence=4 published_ms=")) << info.output;
  EXPECT_TRUE(info.output.ends_with(" width=540 height=960 format=NV12\n")) << info.output;

  const auto png_path = scratch_.path() / "frame.png";
  const auto shot = run(file_option() + " snapshot " + png_path.string());
  ASSERT_EQ(shot.status, 0) << shot.output;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&png, png_path.c_str()), 0) << png.message;
  EXPECT_EQ(png.width, 540U);
  EXPECT_EQ(png.height, 960U);
  png.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(png));
  ASSERT_NE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr), 0) << png.message;
  // Checks the first pixel, the one in the middle (540 * 480 + 270 = 259470) and the last. The
  // tolerance of 4 allows for rounding on the way through JPEG, NV12 and RGB.
  for (const std::size_t pixel :
       {std::size_t{0}, std::size_t{540 * 480 + 270}, rgb.size() / 3 - 1}) {
    EXPECT_NEAR(rgb[pixel * 3], 200, 4);
    EXPECT_NEAR(rgb[pixel * 3 + 1], 40, 4);
    EXPECT_NEAR(rgb[pixel * 3 + 2], 40, 4);
  }
}

TEST_F(VoxtrelCameraTest, RawStreamsWholeFramesAsTheyArePublished) {
  auto writer = FrameFileWriter::open(FrameFileLocation{file_, true});
  ASSERT_TRUE(writer.has_value());
  std::vector<std::uint8_t> frame(kFrameImageBytes, 1);
  writer->publish(frame, 1);
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // The level runs 2, 4, 6 up to 200 and then starts again at 2, since 200 % 200 + 2 = 2.
    // Neighbouring frames therefore always differ, and none repeats the initial fill of 1.
    for (std::uint8_t level = 2; !done; level = static_cast<std::uint8_t>(level % 200 + 2)) {
      std::fill(frame.begin(), frame.end(), level);
      writer->publish(frame, level);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto raw = run(file_option() + " raw --frames 5");
  done = true;
  publisher.join();
  ASSERT_EQ(raw.status, 0);
  // Standard error is merged into the output, so the exact size also shows that no message was
  // printed among the frames.
  ASSERT_EQ(raw.output.size(), 5 * kFrameImageBytes);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto* begin = raw.output.data() + i * kFrameImageBytes;
    // Each published frame is filled with one value, so two values within a frame would mean that
    // it was copied while being overwritten.
    EXPECT_TRUE(std::all_of(begin, begin + kFrameImageBytes, [&](char c) { return c == *begin; }))
        << "frame " << i << " mixes two pictures";
    if (i > 0) {
      // The byte before this frame is the last one of the previous frame, which stands for that
      // whole frame because its bytes are all equal.
      EXPECT_NE(*begin, *(begin - 1)) << "frame " << i << " repeats the previous one";
    }
  }
}

}  // namespace
}  // namespace voxt::camera
