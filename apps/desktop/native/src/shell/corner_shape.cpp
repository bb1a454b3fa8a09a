/*
 * Builds a rounded rectangle from one-pixel strips for the curved top and bottom rows, mirrored,
 * plus one full-width block between them.
 */
#include "voxt_shell/corner_shape.hpp"

#include <algorithm>
#include <cmath>

namespace voxt::shell {

std::optional<std::vector<ShapeRect>> corner_shape(int width, int height, double radius) {
  // Written as a negation so that a NaN radius is rejected too.
  if (!(radius > 0.5) || width <= 0 || height <= 0)
    return std::nullopt;
  radius = std::min(radius, std::min(width, height) / 2.0);
  const int band = static_cast<int>(std::ceil(radius));
  std::vector<ShapeRect> rects;
  rects.reserve(static_cast<std::size_t>(band) * 2 + 1);
  for (int row = 0; row < band; ++row) {
    // Distance of the row's centre from the circle's centre; the row keeps what lies inside.
    const double dy = radius - (row + 0.5);
    const double half_chord = dy <= 0 ? radius : std::sqrt(radius * radius - dy * dy);
    // With radius 2, row 0 has dy 1.5 and half_chord about 1.32, so inset rounds to 1; row 1 gets
    // 0.
    const int inset = std::clamp(static_cast<int>(std::lround(radius - half_chord)), 0, width / 2);
    rects.push_back({inset, row, width - 2 * inset, 1});
    rects.push_back({inset, height - 1 - row, width - 2 * inset, 1});
  }
  if (height > 2 * band)
    rects.push_back({0, band, width, height - 2 * band});
  return rects;
}

}  // namespace voxt::shell
