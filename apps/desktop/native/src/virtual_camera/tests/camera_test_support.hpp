// A scratch directory per test and JPEG images made with the real encoder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "voxt_virtual_camera/jpeg_codec.hpp"

namespace voxt::camera::testing {

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the generated name over the X's in place, so it needs a mutable string, and
    // `pattern` holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "voxt-camera-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Three bytes per pixel, R, G, B, with no padding between rows.
inline std::vector<std::uint8_t> solid_rgb(int width, int height, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int i = 0; i < width * height; ++i) {
    rgb.insert(rgb.end(), {r, g, b});
  }
  return rgb;
}

// Quality 100 by default keeps the decoded colours close enough to the input for tests to compare
// exact levels. A failed encode is reported and gives an empty vector.
inline std::vector<std::uint8_t> solid_jpeg(int width, int height, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b, int quality = 100) {
  auto encoder = JpegEncoder::create();
  EXPECT_TRUE(encoder.has_value());
  auto jpeg = encoder->encode_rgb(solid_rgb(width, height, r, g, b), width, height, quality);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

}  // namespace voxt::camera::testing
