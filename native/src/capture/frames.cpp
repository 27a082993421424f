// Frame handles, the BGRA to I420 conversion (the library's own libyuv) and
// the apartment calls that this platform does not need.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "libyuv/convert.h"
#include "modules/desktop_capture/desktop_region.h"
#include "native/src/capture/internal.hpp"

namespace pelm_native::capture {

webrtc::DesktopCaptureOptions base_options() {
  webrtc::DesktopCaptureOptions options = webrtc::DesktopCaptureOptions::CreateDefault();
  options.set_use_update_notifications(true);
  options.set_disable_effects(true);
  options.set_detect_updated_region(false);
  options.set_allow_pipewire(false);
  return options;
}

std::string vformat_line(const char* format, std::va_list args) {
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return {};
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string format_line(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string out = vformat_line(format, args);
  va_end(args);
  return out;
}

pelm_capture_frame* make_frame_handle(std::unique_ptr<webrtc::DesktopFrame> frame) {
  if (!frame || frame->data() == nullptr) return nullptr;
  auto* handle = new pelm_capture_frame();
  const webrtc::DesktopRect bounds = webrtc::DesktopRect::MakeSize(frame->size());
  for (webrtc::DesktopRegion::Iterator it(frame->updated_region()); !it.IsAtEnd(); it.Advance()) {
    webrtc::DesktopRect r = it.rect();
    r.IntersectWith(bounds);
    if (r.is_empty()) continue;
    handle->changed.push_back(pelm_capture_rect{r.left(), r.top(), r.width(), r.height()});
  }
  handle->frame = std::move(frame);
  return handle;
}

std::int32_t round_point(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace pelm_native::capture

using pelm_native::capture::guarded;

extern "C" {

int32_t pelm_capture_frame_width(const pelm_capture_frame* frame) {
  return frame == nullptr || !frame->frame ? 0 : frame->frame->size().width();
}

int32_t pelm_capture_frame_height(const pelm_capture_frame* frame) {
  return frame == nullptr || !frame->frame ? 0 : frame->frame->size().height();
}

int32_t pelm_capture_frame_stride(const pelm_capture_frame* frame) {
  return frame == nullptr || !frame->frame ? 0 : frame->frame->stride();
}

int32_t pelm_capture_frame_top_left_x(const pelm_capture_frame* frame) {
  return frame == nullptr || !frame->frame ? 0 : frame->frame->top_left().x();
}

int32_t pelm_capture_frame_top_left_y(const pelm_capture_frame* frame) {
  return frame == nullptr || !frame->frame ? 0 : frame->frame->top_left().y();
}

const uint8_t* pelm_capture_frame_data(const pelm_capture_frame* frame) {
  return frame == nullptr || !frame->frame ? nullptr : frame->frame->data();
}

int32_t pelm_capture_frame_changed_count(const pelm_capture_frame* frame) {
  return frame == nullptr ? 0 : static_cast<int32_t>(frame->changed.size());
}

int32_t pelm_capture_frame_changed_rect(const pelm_capture_frame* frame, int32_t index,
                                        pelm_capture_rect* out) {
  if (frame == nullptr || out == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= frame->changed.size()) {
    return -1;
  }
  *out = frame->changed[static_cast<std::size_t>(index)];
  return 0;
}

void pelm_capture_frame_release(pelm_capture_frame* frame) {
  if (frame == nullptr) return;
  guarded("pelm_capture_frame_release", [&] { delete frame; });
}

int32_t pelm_bgra_to_i420(const uint8_t* bgra, int32_t bgra_stride, uint8_t* y, int32_t y_stride,
                          uint8_t* u, int32_t u_stride, uint8_t* v, int32_t v_stride, int32_t width,
                          int32_t height) {
  if (bgra == nullptr || y == nullptr || u == nullptr || v == nullptr || width <= 0 ||
      height <= 0 || bgra_stride < static_cast<int64_t>(width) * 4 || y_stride < width ||
      u_stride < (width + 1) / 2 || v_stride < (width + 1) / 2) {
    return -1;
  }
  return libyuv::ARGBToI420(bgra, bgra_stride, y, y_stride, u, u_stride, v, v_stride, width,
                            height) == 0
             ? 0
             : -1;
}

int32_t pelm_com_init_mta(void) { return 0; }

void pelm_com_uninit(void) {}

}  // extern "C"
