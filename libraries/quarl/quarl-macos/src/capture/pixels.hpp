// The portable checks and conversions of a window screenshot: the requested
// pixel size, the delivered size limit, undoing premultiplied alpha, and the
// exactness of the geometry. The platform capture and the provider share them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quarl_macos::capture {

// The most pixels one capture may hold.
inline constexpr std::uint64_t kMaxCapturePixels = 32'000'000;
// How far a frame value may lie from its whole-number part and still count
// as whole.
inline constexpr double kWholeTolerance = 0.001;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Rounds half away from zero.
double round_half_away(double value);

// The pixel size to ask for: each side of the frame (points) times the scale,
// rounded half away from zero. Nothing when a side is not finite, below 1 or
// above 4,294,967,295, or the two sides hold more than `max_pixels`.
std::optional<PixelSize> requested_pixel_size(double width_points, double height_points,
                                              double scale, std::uint64_t max_pixels);

// Whether a delivered image of width × height fits: each side 1..4,294,967,295
// and at most `max_pixels` in all.
bool delivered_size_fits(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels);

// Turns premultiplied RGBA into straight RGBA in place: for alpha a in 1..254
// each colour byte c becomes (c × 255 + a / 2) / a, capped at 255; pixels with
// alpha 0 or 255 stay as they are. A trailing partial pixel is left alone.
void unpremultiply_rgba(std::span<std::uint8_t> rgba);

// Whether `value` lies within the tolerance of its whole-number part (towards
// zero).
bool near_whole(double value);

}  // namespace quarl_macos::capture
