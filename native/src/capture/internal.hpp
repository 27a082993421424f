// Inside the flat capture interface: the frame handle and the helpers that
// both capture paths share. Only the native layer includes this header (it
// pulls in the library's headers).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "native/src/capture/pelm_capture.h"

struct pelm_capture_frame {
  std::unique_ptr<webrtc::DesktopFrame> frame;
  // Held while the handle lives, so that the capture thread can tell
  // whether a frame it delivered is still in use.
  std::shared_ptr<int> in_use = std::make_shared<int>(0);
  // The frame's changed region, taken from the capturer's frame when the
  // handle is made.
  std::vector<pelm_capture_rect> changed;
};

namespace pelm_native {
// Defined with the WebRTC interface: reports an exception that reached an
// export and ends the process.
[[noreturn]] void die_on_exception(const char* where) noexcept;
char* heap_string(std::string_view text) noexcept;
void set_error(char** out, std::string_view text) noexcept;
}  // namespace pelm_native

namespace pelm_native::capture {

// Runs `fn`, ending the process if it throws (only allocation failure can).
template <class F>
auto guarded(const char* where, F&& fn) noexcept -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    die_on_exception(where);
  }
}

// The options both paths start from: the library's defaults (update
// notifications on, effects disabled, no updated-region detection) and no
// PipeWire: the X server on DISPLAY is captured. (The platform's own capture
// paths that the options could allow do not exist in this build.)
webrtc::DesktopCaptureOptions base_options();

// printf into at most 511 bytes and a NUL.
std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_line(const char* format, std::va_list args);

// A new frame handle, or nullptr for a frame without pixels. Its changed
// region is the frame's updated region.
pelm_capture_frame* make_frame_handle(std::unique_ptr<webrtc::DesktopFrame> frame);

// The rounded value of a bound in points (here pixels).
std::int32_t round_point(double v);

}  // namespace pelm_native::capture
