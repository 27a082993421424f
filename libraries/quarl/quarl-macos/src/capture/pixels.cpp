#include "libraries/quarl/quarl-macos/src/capture/pixels.hpp"

#include <cmath>

namespace quarl_macos::capture {
namespace {
constexpr double kMaxSide = 4'294'967'295.0;
}

double round_half_away(double value) { return std::round(value); }

std::optional<PixelSize> requested_pixel_size(double width_points, double height_points,
                                              double scale, std::uint64_t max_pixels) {
  const double w = round_half_away(width_points * scale);
  const double h = round_half_away(height_points * scale);
  for (const double side : {w, h}) {
    if (!std::isfinite(side) || side < 1.0 || side > kMaxSide) return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(w);
  const auto height = static_cast<std::uint32_t>(h);
  if (static_cast<std::uint64_t>(width) * height > max_pixels) return std::nullopt;
  return PixelSize{width, height};
}

bool delivered_size_fits(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  constexpr std::uint64_t kMax = 4'294'967'295u;
  if (width < 1 || width > kMax || height < 1 || height > kMax) return false;
  return width <= max_pixels / height;
}

void unpremultiply_rgba(std::span<std::uint8_t> rgba) {
  const std::size_t whole = rgba.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      const unsigned c = (rgba[i + k] * 255u + a / 2) / a;
      rgba[i + k] = static_cast<std::uint8_t>(c > 255 ? 255 : c);
    }
  }
}

bool near_whole(double value) {
  if (!std::isfinite(value)) return false;
  return std::fabs(value - std::trunc(value)) < kWholeTolerance;
}

}  // namespace quarl_macos::capture
