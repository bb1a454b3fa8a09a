/*
 * Checks the rectangles of corner_shape by the pixels they cover and by their total area, not by
 * an exact list, so the rows may be cut differently as long as the outline holds.
 */
#include "voxt_shell/corner_shape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace voxt::shell {
namespace {

bool covers(const std::vector<ShapeRect>& rects, int x, int y) {
  for (const ShapeRect& r : rects) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
      return true;
  }
  return false;
}

// Overlapping rectangles would be counted twice here, so the area check below also depends on
// their being disjoint.
long area(const std::vector<ShapeRect>& rects) {
  long total = 0;
  for (const ShapeRect& r : rects)
    total += static_cast<long>(r.width) * r.height;
  return total;
}

TEST(CornerShape, ClipsOnlyAboveHalfAPixel) {
  EXPECT_FALSE(corner_shape(640, 740, 0.0));
  EXPECT_FALSE(corner_shape(640, 740, 0.5));
  EXPECT_FALSE(corner_shape(640, 740, std::nan("")));
  EXPECT_TRUE(corner_shape(640, 740, 0.6));
}

TEST(CornerShape, RoundsTheFourCornersAndKeepsTheRest) {
  const auto rects = corner_shape(640, 740, 12.0);
  ASSERT_TRUE(rects);
  // With radius 12 the corner's centre is (12, 12). The middle of pixel (1, 1) lies about 14.8
  // away and is cut, while that of (6, 6) lies about 7.8 away and stays.
  for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {0, 739}, {639, 739}, {1, 1}}) {
    EXPECT_FALSE(covers(*rects, x, y)) << x << "," << y;
  }
  for (const auto& [x, y] :
       {std::pair{12, 0}, {0, 12}, {627, 0}, {639, 727}, {320, 370}, {6, 6}, {633, 733}}) {
    EXPECT_TRUE(covers(*rects, x, y)) << x << "," << y;
  }
  // Four quarter circles cut away: (4 - pi) r^2, within rounding of the rows.
  const double cut = 640.0 * 740.0 - static_cast<double>(area(*rects));
  // The expected cut is about 123.6 pixels.
  EXPECT_NEAR(cut, (4.0 - std::numbers::pi) * 144.0, 24.0);
}

TEST(CornerShape, RadiusIsCappedAtHalfTheShorterSide) {
  // The shorter side is 20, so the radius acts as 10.
  const auto rects = corner_shape(40, 20, 1000.0);
  ASSERT_TRUE(rects);
  EXPECT_TRUE(covers(*rects, 20, 10));
  EXPECT_FALSE(covers(*rects, 0, 0));
  for (const ShapeRect& r : *rects) {
    EXPECT_GE(r.x, 0);
    EXPECT_LE(r.x + r.width, 40);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.y + r.height, 20);
  }
}

}  // namespace
}  // namespace voxt::shell
