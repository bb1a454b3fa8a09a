#include "voxt_virtual_camera/nv12.hpp"

#include <cassert>

namespace voxt::camera {

namespace {

// Each pass is a plain loop over one or two rows with no branch inside, which the compiler turns
// into vector code (this file is built with -O3); the arithmetic stays that of the header.
void luma_row(const std::uint8_t* __restrict rgb, std::uint8_t* __restrict y, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const int r = rgb[3 * x];
    const int g = rgb[3 * x + 1];
    const int b = rgb[3 * x + 2];
    y[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

void chroma_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                std::uint8_t* __restrict uv, std::size_t width) {
  for (std::size_t j = 0; j < width / 2; ++j) {
    const std::uint8_t* p[4] = {top + 6 * j, top + 6 * j + 3, bottom + 6 * j, bottom + 6 * j + 3};
    int cb = 0;
    int cr = 0;
    for (const std::uint8_t* px : p) {
      const int r = px[0];
      const int g = px[1];
      const int b = px[2];
      cb += (-38 * r - 74 * g + 112 * b + 128) >> 8;
      cr += (112 * r - 94 * g - 18 * b + 128) >> 8;
    }
    uv[2 * j] = static_cast<std::uint8_t>((cb + 512) >> 2);
    uv[2 * j + 1] = static_cast<std::uint8_t>((cr + 512) >> 2);
  }
}

}  // namespace

void rgb_to_nv12(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height,
                 std::span<std::uint8_t> nv12) {
  assert(width % 2 == 0 && height % 2 == 0);
  assert(rgb.size() >= width * height * 3 && nv12.size() >= nv12_size(width, height));
  const std::size_t stride = width * 3;
  std::uint8_t* const luma = nv12.data();
  std::uint8_t* const chroma = nv12.data() + width * height;
  for (std::size_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = rgb.data() + row * stride;
    const std::uint8_t* bottom = top + stride;
    luma_row(top, luma + row * width, width);
    luma_row(bottom, luma + (row + 1) * width, width);
    chroma_row(top, bottom, chroma + (row / 2) * width, width);
  }
}

void nv12_to_rgb(std::span<const std::uint8_t> nv12, std::size_t width, std::size_t height,
                 std::span<std::uint8_t> rgb) {
  assert(nv12.size() >= nv12_size(width, height) && rgb.size() >= width * height * 3);
  const auto clamp = [](int value) {
    return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
  };
  const std::uint8_t* const chroma = nv12.data() + width * height;
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t x = 0; x < width; ++x) {
      const int c = nv12[row * width + x] - 16;
      const std::uint8_t* uv = chroma + (row / 2) * width + (x / 2) * 2;
      const int d = uv[0] - 128;
      const int e = uv[1] - 128;
      std::uint8_t* out = rgb.data() + (row * width + x) * 3;
      out[0] = clamp((298 * c + 409 * e + 128) >> 8);
      out[1] = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[2] = clamp((298 * c + 516 * d + 128) >> 8);
    }
  }
}

}  // namespace voxt::camera
