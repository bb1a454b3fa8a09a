// The backend with the real decoder and a real frame file in a scratch directory; the images
// are made by the real encoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera_test_support.hpp"
#include "voxt_virtual_camera/frame_file_backend.hpp"

namespace voxt::camera {
namespace {

using testing::ScratchDir;
using testing::solid_jpeg;

class FrameFileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "voxtrel" directory does not exist yet; creating the backend has to make it along with
    // the file.
    location_ = FrameFileLocation{scratch_.path() / "voxtrel" / kFrameFileName, true};
    auto backend = FrameFileBackend::create(location_);
    ASSERT_TRUE(backend.has_value()) << backend.error();
    backend_.emplace(std::move(*backend));
  }

  // The file's header and image, read the way voxtrel-camera reads them.
  FrameFileHeader read(std::vector<std::uint8_t>& image) {
    // A fresh reader for each call, so what is checked is the file's content and nothing kept from
    // an earlier read.
    auto reader = FrameFileReader::open(location_.file);
    EXPECT_TRUE(reader.has_value()) << reader.error();
    auto header = reader->read(image);
    EXPECT_TRUE(header.has_value()) << header.error();
    return header.value_or(FrameFileHeader{});
  }

  // Declared first and so destroyed last: the backend is gone before the directory is removed.
  ScratchDir scratch_;
  FrameFileLocation location_;
  // Optional because creation can fail and happens in SetUp, after the fixture has been
  // constructed.
  std::optional<FrameFileBackend> backend_;
};

TEST_F(FrameFileBackendTest, WhiteAndBlackFramesGiveStudioRangeLevels) {
  struct Case {
    std::uint8_t rgb;
    std::uint8_t luma;
    std::uint64_t sequence;
  };
  // Each published frame moves the sequence on by two, so white is 2 and black is 4. Luma runs
  // from 16 to 235, not from 0 to 255.
  for (const auto& [rgb, luma, sequence] : {Case{255, 235, 2}, Case{0, 16, 4}}) {
    ASSERT_TRUE(backend_->push_jpeg(solid_jpeg(540, 960, rgb, rgb, rgb)).has_value());
    std::vector<std::uint8_t> image;
    const auto header = read(image);
    EXPECT_EQ(header.sequence, sequence);
    EXPECT_EQ(header.width, 540U);
    EXPECT_EQ(header.height, 960U);
    // 540 × 960 = 518,400 luma bytes come first, then half as many bytes of interleaved chroma,
    // which is 128 throughout for a colour without hue.
    const auto split = image.begin() + 540 * 960;
    EXPECT_TRUE(std::all_of(image.begin(), split, [&](std::uint8_t y) { return y == luma; }));
    EXPECT_TRUE(std::all_of(split, image.end(), [](std::uint8_t c) { return c == 128; }));
  }
}

TEST_F(FrameFileBackendTest, RefusedFramesLeaveThePublishedFrameInPlace) {
  ASSERT_TRUE(backend_->push_jpeg(solid_jpeg(540, 960, 255, 255, 255)).has_value());
  std::vector<std::uint8_t> published;
  // The white frame at sequence 2, which each refusal below is compared with.
  read(published);

  auto encoder = JpegEncoder::create();
  ASSERT_TRUE(encoder.has_value());
  const std::vector<std::uint8_t> grey_pixels(540 * 960, 90);
  auto grey = encoder->encode_gray(grey_pixels, 540, 960, 90);
  ASSERT_TRUE(grey.has_value());
  auto good = solid_jpeg(540, 960, 10, 200, 30);
  auto truncated = good;
  // The first half keeps the headers, so the decoder starts and fails later, in the pixel data.
  // That is why its message differs from the one for input that is no JPEG.
  truncated.resize(truncated.size() / 2);
  auto scrambled = good;
  // The last two bytes, the end-of-image marker, are left alone, so the damage lies inside the
  // data and the file does not look cut short.
  std::fill(scrambled.end() - 200, scrambled.end() - 2, 0xFF);
  std::fill(scrambled.begin() + 700, scrambled.begin() + 900, 0xD9);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> jpeg;
    // Only the start is compared, since the decoder's own detail may follow it.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"landscape", solid_jpeg(960, 540, 0, 0, 0),
       "虚拟摄像头收到不支持的视频尺寸：960×540，当前要求为 540×960。"},
      {"greyscale", *grey, "虚拟摄像头收到不支持的 JPEG 颜色格式：L8。"},
      {"not a JPEG", {'h', 'e', 'l', 'l', 'o'}, "JPEG 解码初始化失败："},
      {"empty", {}, "JPEG 解码初始化失败："},
      {"truncated", truncated, "JPEG 解码失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = backend_->push_jpeg(c.jpeg);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(c.error_prefix)) << refused.error();
    std::vector<std::uint8_t> image;
    EXPECT_EQ(read(image).sequence, 2U);
    EXPECT_EQ(image, published);
  }
  // Scrambled entropy data may fail in either step; it must not publish.
  const auto scrambled_result = backend_->push_jpeg(scrambled);
  if (!scrambled_result) {
    EXPECT_TRUE(scrambled_result.error().starts_with("JPEG 解码"));
  }

  ASSERT_TRUE(backend_->push_jpeg(good).has_value());
  std::vector<std::uint8_t> image;
  // The white frame was 2. If the scrambled one was refused, the good frame is 4; if the decoder
  // let it through, that one took 4 and the good frame is 6.
  EXPECT_EQ(read(image).sequence, scrambled_result ? 6U : 4U);
  EXPECT_NE(image, published);
}

TEST_F(FrameFileBackendTest, AnExistingFileIsReusedAndItsPictureKeptUntilTheFirstFrame) {
  // A frame file left by an earlier run, with its last picture (sequence 40).
  {
    auto earlier = FrameFileWriter::open(location_);
    ASSERT_TRUE(earlier.has_value());
    std::vector<std::uint8_t> nv12(kFrameImageBytes, 99);
    // Twenty frames at two steps each give 40. The fixture's backend already has the file open
    // here, but it keeps its own count, which these frames do not advance.
    for (int i = 0; i < 20; ++i) {
      earlier->publish(nv12, 5);
    }
  }
  std::vector<std::uint8_t> image;
  EXPECT_EQ(read(image).sequence, 40U);

  // A landscape frame is refused before anything is written, so even the first push of a backend
  // leaves the old picture alone.
  ASSERT_FALSE(backend_->push_jpeg(solid_jpeg(960, 540, 0, 0, 0)).has_value());
  EXPECT_EQ(read(image).sequence, 40U);
  EXPECT_EQ(image[0], 99);

  ASSERT_TRUE(backend_->push_jpeg(solid_jpeg(540, 960, 0, 0, 0)).has_value());
  EXPECT_EQ(read(image).sequence, 2U);  // a new process counts from 2 again
  EXPECT_EQ(image[0], 16);
  EXPECT_EQ(std::filesystem::file_size(location_.file), kFrameFileBytes);
}

TEST_F(FrameFileBackendTest, StatusAndSetupSayThereIsNoSystemCamera) {
  const std::string issue = "No system camera device on Linux: frames are published to " +
                            location_.file.string() +
                            ". Use voxtrel-camera to feed a v4l2loopback camera.";
  const auto status = backend_->status();
  EXPECT_FALSE(status.supported);
  EXPECT_FALSE(status.source_registered);
  EXPECT_FALSE(status.camera_registered);
  // Unset means not known, which is different from false, and becomes null in the JSON below.
  EXPECT_EQ(status.system_device_visible, std::nullopt);
  EXPECT_EQ(status.device_name, "手机摄像头");
  EXPECT_EQ(status.issue, issue);
  EXPECT_EQ(to_json(status).dump(),
            R"({"supported":false,"sourceRegistered":false,"cameraRegistered":false,)"
            R"("systemDeviceVisible":null,"streamActive":false,"deviceName":"手机摄像头",)"
            R"("lastError":null,"issue":")" +
                issue + R"("})");
  // There is no device to get ready, so this fails even though frames can be published, and with
  // the same text as the status.
  const auto ready = backend_->ensure_ready();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), issue);
}

}  // namespace
}  // namespace voxt::camera
