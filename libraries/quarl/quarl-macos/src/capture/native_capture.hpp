// The flat exported window screenshot: finds the element's window among the
// shareable content, takes one still image, checks that the window did not
// change meanwhile, and hands back straight-alpha RGBA bytes from the C
// allocator (freed with free, or safe_cg_free_pixels). Exceptions never
// leave it.
#pragma once

#include <chrono>
#include <cstdint>

// Statuses of pelm_capture_ax_window.
enum PelmCaptureStatus : std::int32_t {
  kPelmCaptureOk = 0,
  kPelmCaptureNoWindowIdFunction = 1,
  kPelmCaptureWindowNotFound = 2,
  kPelmCaptureNoAccess = 3,
  kPelmCaptureMinimized = 4,
  kPelmCaptureWindowChanged = 5,
  kPelmCaptureBadSize = 6,
  kPelmCaptureBadRegion = 7,
  kPelmCaptureFailed = 8,
  kPelmCaptureElementGone = 9,
};

extern "C" {

// `element` is the platform's element (an opaque pointer). The pixel buffer
// pointer is set to NULL on entry and receives a buffer only on success; the
// other outputs are written only on success. A NULL output pointer gives
// status 8 before anything is asked of the system.
std::int32_t pelm_capture_ax_window(const void* element, std::int32_t desktop_crop,
                                    std::uint64_t max_pixels, std::uint8_t** out_pixels,
                                    std::uint32_t* out_width, std::uint32_t* out_height,
                                    double* out_x, double* out_y, double* out_frame_width,
                                    double* out_frame_height, std::uint8_t* out_exact);
}

namespace quarl_macos::capture {

// Each wait for the system's completion handlers lasts at most this long.
inline constexpr std::chrono::nanoseconds kCaptureWait{4'000'000'000};

#ifdef PELM_TEST_HOOKS
// Shortens (or restores, with kCaptureWait) the waits, so that a test of a
// handler that never answers ends quickly.
void set_capture_wait_for_tests(std::chrono::nanoseconds wait);
#endif

}  // namespace quarl_macos::capture
