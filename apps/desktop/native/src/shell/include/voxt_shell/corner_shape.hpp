// The window's rounded corners as a list of rectangles, for a window system that clips a window
// to a region (the X Shape extension): rows of one pixel in the corner bands, one rectangle for
// the middle.
#pragma once

#include <optional>
#include <vector>

namespace voxt::shell {

struct ShapeRect {
  int x, y, width, height;
  bool operator==(const ShapeRect&) const = default;
};

// nullopt: no clipping (a radius of 0.5 or less). The radius is capped at half the shorter side.
std::optional<std::vector<ShapeRect>> corner_shape(int width, int height, double radius);

}  // namespace voxt::shell
