// RGB to NV12 with BT.601 studio-range integer arithmetic, bit-exact with the formulas every
// reader of the frame file may rely on:
//   Y  = ((66 R + 129 G + 25 B + 128) >> 8) + 16                         for every pixel
//   Cb = ((Σ ((-38 R - 74 G + 112 B + 128) >> 8)) + 512) >> 2             per 2×2 block
//   Cr = ((Σ ((112 R - 94 G - 18 B + 128) >> 8)) + 512) >> 2              per 2×2 block
// (">>" shifts arithmetically; Cb and Cr are computed per pixel, then averaged with rounding.)
// NV12: `width × height` luma bytes row by row, then height/2 rows of width/2 (Cb, Cr) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace voxt::camera {

constexpr std::size_t nv12_size(std::size_t width, std::size_t height) {
  return width * height + width * height / 2;
}

// `rgb` holds width × height × 3 bytes (R, G, B per pixel, rows packed), `nv12` nv12_size bytes;
// width and height are even. Nothing is allocated.
void rgb_to_nv12(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height,
                 std::span<std::uint8_t> nv12);

// The way back, for pictures of a published frame: BT.601 studio range to full-range RGB
// (R = 1.164 (Y - 16) + 1.596 (Cr - 128), and so on, in 8.8 fixed point).
void nv12_to_rgb(std::span<const std::uint8_t> nv12, std::size_t width, std::size_t height,
                 std::span<std::uint8_t> rgb);

// The single-pixel terms, for tests and for readers that check a conversion.
constexpr std::uint8_t bt601_luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
constexpr int bt601_cb_term(int r, int g, int b) {
  return (-38 * r - 74 * g + 112 * b + 128) >> 8;
}
constexpr int bt601_cr_term(int r, int g, int b) {
  return (112 * r - 94 * g - 18 * b + 128) >> 8;
}
constexpr std::uint8_t bt601_chroma(int term_sum) {
  return static_cast<std::uint8_t>((term_sum + 512) >> 2);
}

}  // namespace voxt::camera
