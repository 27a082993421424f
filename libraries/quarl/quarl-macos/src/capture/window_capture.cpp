#include "libraries/quarl/quarl-macos/src/capture/window_capture.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "libraries/quarl/quarl-macos/src/capture/native_capture.hpp"
#include "libraries/quarl/quarl-macos/src/capture/pixels.hpp"

namespace quarl_macos::capture {
namespace {

struct FreePixels {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

bool in_range(double v, double low, double high) {
  return std::isfinite(v) && v >= low && v <= high;
}

}  // namespace

WindowCaptureError map_capture_status(std::int32_t status) {
  switch (status) {
    case kPelmCaptureNoWindowIdFunction:
      return WindowCaptureError::UnsupportedSource;
    case kPelmCaptureWindowNotFound:
      return WindowCaptureError::WindowUnavailable;
    case kPelmCaptureNoAccess:
      return WindowCaptureError::CapturePermissionDenied;
    case kPelmCaptureMinimized:
      return WindowCaptureError::WindowMinimized;
    case kPelmCaptureWindowChanged:
      return WindowCaptureError::WindowChanged;
    case kPelmCaptureBadSize:
      return WindowCaptureError::ImageTooLarge;
    case kPelmCaptureBadRegion:
      return WindowCaptureError::RegionUnavailable;
    case kPelmCaptureElementGone:
      return WindowCaptureError::StaleRef;
    case kPelmCaptureFailed:
    default:
      return WindowCaptureError::CaptureFailed;
  }
}

std::expected<WindowCapture, WindowCaptureError> finish_capture(std::uint8_t* pixels,
                                                                std::uint32_t width,
                                                                std::uint32_t height, double x,
                                                                double y, double frame_width,
                                                                double frame_height, bool exact) {
  const std::unique_ptr<std::uint8_t, FreePixels> owned(pixels);
  if (!owned || width == 0 || height == 0 ||
      static_cast<std::uint64_t>(width) * height > kMaxCapturePixels ||
      !in_range(x, -2147483648.0, 2147483647.0) || !in_range(y, -2147483648.0, 2147483647.0) ||
      !in_range(frame_width, 1.0, 4294967295.0) || !in_range(frame_height, 1.0, 4294967295.0)) {
    return std::unexpected(WindowCaptureError::CaptureFailed);
  }
  WindowCapture capture;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  capture.pixels.assign(owned.get(), owned.get() + bytes);
  capture.width = width;
  capture.height = height;
  capture.scale = static_cast<float>(static_cast<double>(width) / frame_width);
  // Rounding keeps each value inside the range it was checked against.
  capture.x = static_cast<std::int32_t>(round_half_away(x));
  capture.y = static_cast<std::int32_t>(round_half_away(y));
  capture.frame_width = static_cast<std::uint32_t>(round_half_away(frame_width));
  capture.frame_height = static_cast<std::uint32_t>(round_half_away(frame_height));
  capture.geometry_exact = exact && near_whole(x) && near_whole(y) && near_whole(frame_width) &&
                           near_whole(frame_height);
  return capture;
}

std::expected<WindowCapture, WindowCaptureError> capture_resolved_window(
    const std::optional<ResolvedElement>& resolved, bool desktop_crop, NativeCapture native) {
  if (!resolved) return std::unexpected(WindowCaptureError::StaleRef);
  if (resolved->role != "AXWindow") return std::unexpected(WindowCaptureError::WindowUnavailable);
  if (!native) native = &pelm_capture_ax_window;
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double x = 0;
  double y = 0;
  double frame_width = 0;
  double frame_height = 0;
  std::uint8_t exact = 0;
  const std::int32_t status =
      native(resolved->element, desktop_crop ? 1 : 0, kMaxCapturePixels, &pixels, &width, &height,
             &x, &y, &frame_width, &frame_height, &exact);
  if (status != kPelmCaptureOk) {
    std::free(pixels);
    return std::unexpected(map_capture_status(status));
  }
  return finish_capture(pixels, width, height, x, y, frame_width, frame_height, exact != 0);
}

}  // namespace quarl_macos::capture
