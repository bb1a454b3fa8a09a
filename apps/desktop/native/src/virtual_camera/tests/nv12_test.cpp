// The conversion against values worked out by hand from the BT.601 integer formulas, and the
// vectorised rows against the per-pixel terms on a random picture.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "voxt_virtual_camera/nv12.hpp"

namespace voxt::camera {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

std::vector<std::uint8_t> solid(std::size_t width, std::size_t height, Rgb colour) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < width * height; ++i) {
    rgb.insert(rgb.end(), {colour.r, colour.g, colour.b});
  }
  return rgb;
}

void set_pixel(std::vector<std::uint8_t>& rgb, std::size_t width, std::size_t x, std::size_t y,
               Rgb colour) {
  std::uint8_t* p = rgb.data() + (y * width + x) * 3;
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
}

TEST(Nv12, SolidColoursGiveStudioRangeLevels) {
  struct Case {
    Rgb colour;
    std::uint8_t luma;
  };
  for (const auto& [colour, luma] : {Case{{255, 255, 255}, 235}, Case{{0, 0, 0}, 16}}) {
    const auto rgb = solid(6, 4, colour);
    std::vector<std::uint8_t> nv12(nv12_size(6, 4), 0xAA);
    rgb_to_nv12(rgb, 6, 4, nv12);
    for (std::size_t i = 0; i < 24; ++i) {
      ASSERT_EQ(nv12[i], luma) << "luma byte " << i;
    }
    for (std::size_t i = 24; i < nv12.size(); ++i) {
      ASSERT_EQ(nv12[i], 128) << "chroma byte " << i;
    }
  }
}

TEST(Nv12, BlockOfFourColoursAveragesTheRoundedPerPixelChroma) {
  // A white 4 × 4 picture whose lower-right 2 × 2 block holds red, green / blue, (128, 64, 32).
  // By hand:
  //   luma: red ((66·255 + 128) >> 8) + 16 = 82, green 144, blue 41, (128,64,32) 84
  //   Cb terms: red (-9690 + 128) >> 8 = -38, green -74, blue 112, (128,64,32) -23;
  //     sum -23, (-23 + 512) >> 2 = 122
  //   Cr terms: red 112, green -94, blue -18, (128,64,32) 30; sum 30, (30 + 512) >> 2 = 135
  // (Averaging the RGB first would give other values; so would a shift that rounds to zero.)
  auto rgb = solid(4, 4, {255, 255, 255});
  set_pixel(rgb, 4, 2, 2, {255, 0, 0});
  set_pixel(rgb, 4, 3, 2, {0, 255, 0});
  set_pixel(rgb, 4, 2, 3, {0, 0, 255});
  set_pixel(rgb, 4, 3, 3, {128, 64, 32});
  std::vector<std::uint8_t> nv12(nv12_size(4, 4));
  rgb_to_nv12(rgb, 4, 4, nv12);

  EXPECT_EQ(nv12[2 * 4 + 2], 82);
  EXPECT_EQ(nv12[2 * 4 + 3], 144);
  EXPECT_EQ(nv12[3 * 4 + 2], 41);
  EXPECT_EQ(nv12[3 * 4 + 3], 84);
  EXPECT_EQ(nv12[0], 235);
  // Chroma starts at 16: row 1 of the chroma plane, second pair.
  EXPECT_EQ(nv12[16 + 4 + 2], 122);
  EXPECT_EQ(nv12[16 + 4 + 3], 135);
  EXPECT_EQ(nv12[16 + 0], 128);  // the white blocks
  EXPECT_EQ(nv12[16 + 1], 128);
  EXPECT_EQ(nv12[16 + 4 + 0], 128);
}

TEST(Nv12, EveryPixelOfARandomPictureFollowsTheFormulas) {
  constexpr std::size_t kWidth = 540;
  constexpr std::size_t kHeight = 960;
  std::mt19937 random(7);
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  for (auto& byte : rgb) {
    byte = static_cast<std::uint8_t>(random());
  }
  std::vector<std::uint8_t> nv12(nv12_size(kWidth, kHeight));
  rgb_to_nv12(rgb, kWidth, kHeight, nv12);

  const auto at = [&](std::size_t x, std::size_t y) { return rgb.data() + (y * kWidth + x) * 3; };
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x) {
      const auto* p = at(x, y);
      ASSERT_EQ(nv12[y * kWidth + x], bt601_luma(p[0], p[1], p[2])) << x << "," << y;
    }
  }
  for (std::size_t i = 0; i < kHeight / 2; ++i) {
    for (std::size_t j = 0; j < kWidth / 2; ++j) {
      int cb = 0;
      int cr = 0;
      for (const auto* p : {at(2 * j, 2 * i), at(2 * j + 1, 2 * i), at(2 * j, 2 * i + 1),
                            at(2 * j + 1, 2 * i + 1)}) {
        cb += bt601_cb_term(p[0], p[1], p[2]);
        cr += bt601_cr_term(p[0], p[1], p[2]);
      }
      const std::size_t offset = kWidth * kHeight + i * kWidth + 2 * j;
      ASSERT_EQ(nv12[offset], bt601_chroma(cb)) << j << "," << i;
      ASSERT_EQ(nv12[offset + 1], bt601_chroma(cr)) << j << "," << i;
    }
  }
}

TEST(Nv12, BackToRgbKeepsGreysAndPrimariesClose) {
  for (const Rgb colour : {Rgb{255, 255, 255}, Rgb{0, 0, 0}, Rgb{128, 128, 128}, Rgb{255, 0, 0},
                           Rgb{0, 255, 0}, Rgb{0, 0, 255}}) {
    const auto rgb = solid(2, 2, colour);
    std::vector<std::uint8_t> nv12(nv12_size(2, 2));
    rgb_to_nv12(rgb, 2, 2, nv12);
    std::vector<std::uint8_t> back(12);
    nv12_to_rgb(nv12, 2, 2, back);
    EXPECT_NEAR(back[0], colour.r, 3);
    EXPECT_NEAR(back[1], colour.g, 3);
    EXPECT_NEAR(back[2], colour.b, 3);
  }
}

}  // namespace
}  // namespace voxt::camera
