// The result of a window screenshot.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quarl_core::provider {

struct WindowCapture {
  // RGBA, 8 bits per channel, straight alpha, sRGB; rows top to bottom, each
  // exactly width * 4 bytes.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Pixels per point.
  float scale = 0;
  // The window frame in points of the global display space.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  // The image has exactly the requested pixel size and the frame values were
  // whole numbers.
  bool geometry_exact = false;
};

// Why a capture failed; each value stands for the query error code of its
// name.
enum class WindowCaptureError : std::uint8_t {
  UnsupportedSource = 0,
  WindowUnavailable = 1,
  CapturePermissionDenied = 2,
  CaptureProtected = 3,
  WindowMinimized = 4,
  WindowChanged = 5,
  ImageTooLarge = 6,
  RegionUnavailable = 7,
  CaptureFailed = 8,
  StaleRef = 9,
};

// "unsupported_source", "window_unavailable", ..., "stale_ref".
std::string_view to_string(WindowCaptureError error);

}  // namespace quarl_core::provider
