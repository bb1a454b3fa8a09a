/*
 * Draws a numbered RGB test frame from nothing but its index, so the same index gives the same
 * picture. draw_test_pattern() paints back to front through a Canvas laid over the caller's
 * buffer: scrolling bars, a grey ramp, a moving square, and last the frame number, which must stay
 * readable on top.
 */
#include <algorithm>
#include <array>
#include <string>

#include "voxt_phone/media.hpp"

namespace voxt::phone {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Digits 0-9 in a 5 × 7 grid, one row per byte, the top bit of the five on the left.
constexpr std::array<std::array<std::uint8_t, 7>, 10> kDigits = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
}};

constexpr std::array<Rgb, 8> kBars = {{{235, 235, 235},
                                       {235, 235, 16},
                                       {16, 235, 235},
                                       {16, 235, 16},
                                       {235, 16, 235},
                                       {235, 16, 16},
                                       {16, 16, 235},
                                       {16, 16, 16}}};

constexpr int kBarsHeight = 480;
constexpr int kSquare = 120;
constexpr int kDigitScale = 10;

// A view of the caller's buffer, which must hold kPatternWidth × kPatternHeight pixels of 3 bytes
// and outlive the canvas.
class Canvas {
 public:
  explicit Canvas(std::span<std::uint8_t> rgb) : rgb_(rgb) {}
  // The right and bottom edges are exclusive: 0,0 to 10,10 paints 100 pixels. Clamping keeps set()
  // inside the picture, and an empty or reversed rectangle paints nothing.
  void fill(int x0, int y0, int x1, int y1, Rgb colour) {
    x0 = std::clamp(x0, 0, kPatternWidth);
    x1 = std::clamp(x1, 0, kPatternWidth);
    y0 = std::clamp(y0, 0, kPatternHeight);
    y1 = std::clamp(y1, 0, kPatternHeight);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        set(x, y, colour);
      }
    }
  }
  void set(int x, int y, Rgb colour) {
    std::uint8_t* p = rgb_.data() + (static_cast<std::size_t>(y) * kPatternWidth + x) * 3;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
  }

 private:
  std::span<std::uint8_t> rgb_;
};

// A position that runs from 0 to `span` and back, `step` pixels per frame.
int bounce(std::uint64_t index, int step, int span) {
  // The path repeats after 2 × span. With a step of 30 and a span of 100, frame 3 is at 90; frame
  // 4 has travelled 120 and is back at 80. The span must be above zero, as it is a divisor.
  const auto travelled = static_cast<int>((index * static_cast<std::uint64_t>(step)) %
                                          static_cast<std::uint64_t>(2 * span));
  return travelled <= span ? travelled : 2 * span - travelled;
}

}  // namespace

void draw_test_pattern(std::uint64_t index, std::span<std::uint8_t> rgb) {
  Canvas canvas(rgb);
  // Colour bars that scroll to the left by 6 pixels a frame.
  const int bar_width = kPatternWidth / static_cast<int>(kBars.size()) + 1;
  const int shift = static_cast<int>((index * 6) % static_cast<std::uint64_t>(kPatternWidth));
  for (int x = 0; x < kPatternWidth; ++x) {
    // The bar width is rounded up by one, which keeps the index below 8 at the last column even
    // when the width is not a multiple of 8.
    const Rgb colour = kBars[static_cast<std::size_t>(((x + shift) % kPatternWidth) / bar_width)];
    canvas.fill(x, 0, x + 1, kBarsHeight, colour);
  }
  // A grey ramp below, with a red square travelling over it.
  for (int y = kBarsHeight; y < kPatternHeight; ++y) {
    // Runs from 16 at the top to just under 235 at the bottom. Multiplying before dividing keeps
    // the integer steps fine.
    const auto level =
        static_cast<std::uint8_t>(16 + (y - kBarsHeight) * 219 / (kPatternHeight - kBarsHeight));
    canvas.fill(0, y, kPatternWidth, y + 1, {level, level, level});
  }
  // Subtracting the square's size keeps its right edge inside the picture at the end of its run.
  const int square_x = bounce(index, 9, kPatternWidth - kSquare);
  // Leaves 40 pixels free above and below the square's path, hence the 80 taken off the span.
  const int square_y =
      kBarsHeight + 40 + bounce(index, 5, kPatternHeight - kBarsHeight - 80 - kSquare);
  canvas.fill(square_x, square_y, square_x + kSquare, square_y + kSquare, {220, 30, 30});

  // The frame number, white on black, top left.
  const std::string digits = std::to_string(index);
  // A digit takes 6 cells, five for the glyph and one as a gap, with a margin of one cell on both
  // sides: `12` gives 2 × 60 + 20 = 140 pixels. The height is 7 rows plus two margins.
  const int box_width = static_cast<int>(digits.size()) * 6 * kDigitScale + 2 * kDigitScale;
  canvas.fill(0, 0, box_width, 9 * kDigitScale, {0, 0, 0});
  for (std::size_t d = 0; d < digits.size(); ++d) {
    const auto& glyph = kDigits[static_cast<std::size_t>(digits[d] - '0')];
    const int left = kDigitScale + static_cast<int>(d) * 6 * kDigitScale;
    for (int row = 0; row < 7; ++row) {
      for (int column = 0; column < 5; ++column) {
        // Bit 4 is the left column: 0x0E is 01110 and lights columns 1 to 3.
        if ((glyph[static_cast<std::size_t>(row)] >> (4 - column) & 1) != 0) {
          const int x = left + column * kDigitScale;
          const int y = kDigitScale + row * kDigitScale;
          canvas.fill(x, y, x + kDigitScale, y + kDigitScale, {255, 255, 255});
        }
      }
    }
  }
}

}  // namespace voxt::phone
