// The provider's side of a window screenshot: refuses elements that are no
// window, calls the platform capture, maps its status to a
// WindowCaptureError, checks what it handed back and fills a WindowCapture.
//
// The provider resolves the record's handle and reads its "AXRole" first;
// this takes the outcome of both, so it needs no handle table of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libraries/quarl/quarl-core/src/provider/capture.hpp"
#include "pelm-base/src/expected.hpp"

namespace quarl_macos::capture {

using quarl_core::provider::WindowCapture;
using quarl_core::provider::WindowCaptureError;

// The element behind a record, once its handle resolved. The provider keeps
// ownership of the native element and releases it after the call, on every
// path.
struct ResolvedElement {
  const void* element = nullptr;
  // Its "AXRole" as the element reader gives it (nothing when absent).
  std::optional<std::string> role;
};

// The shape of pelm_capture_ax_window, so tests can stand another in.
using NativeCapture = std::int32_t (*)(const void* element, std::int32_t desktop_crop,
                                       std::uint64_t max_pixels, std::uint8_t** out_pixels,
                                       std::uint32_t* out_width, std::uint32_t* out_height,
                                       double* out_x, double* out_y, double* out_frame_width,
                                       double* out_frame_height, std::uint8_t* out_exact);

// Status 1..9 of the platform capture to its error; any other to
// CaptureFailed. Value 3 (CaptureProtected) is never produced.
WindowCaptureError map_capture_status(std::int32_t status);

// What the platform capture handed back with status 0, checked and copied
// into a record; frees `pixels` in every case. CaptureFailed when the buffer
// is missing, a side is 0, the image holds more than 32,000,000 pixels, a
// frame value is not finite, x or y is outside the 32-bit range, or a frame
// side is outside 1..4,294,967,295.
std::expected<WindowCapture, WindowCaptureError> finish_capture(std::uint8_t* pixels,
                                                                std::uint32_t width,
                                                                std::uint32_t height, double x,
                                                                double y, double frame_width,
                                                                double frame_height, bool exact);

// `resolved` is nothing when the record's handle no longer resolves.
std::expected<WindowCapture, WindowCaptureError> capture_resolved_window(
    const std::optional<ResolvedElement>& resolved, bool desktop_crop,
    NativeCapture native = nullptr);

}  // namespace quarl_macos::capture
