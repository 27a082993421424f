// The window screenshot's platform calls answered by the X server named by
// DISPLAY. Each call opens a connection of its own; the calls that answer
// through a handler do their work on a thread of their own, so that a
// server that stops answering makes the caller's wait run out instead of
// blocking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linux-host/desktop/screen_capture.hpp"

namespace linux_host::screen_capture::x_capture {

// The windows (the window manager's client list, then the viewable
// top-level windows not in it) with their frames in root coordinates, owner
// pid (_NET_WM_PID, 0 without one) and iconic state, and the XRandR
// monitors as displays (the whole root window without any). Nothing when
// the server cannot be reached.
void shareable_content(ContentHandler handler);

// The window's own pixels (the displayed part of the root window for a
// whole-display filter), as premultiplied RGBA. A window that is partly
// covered, or partly off the screen, is refused as Obscured unless a
// compositing manager keeps its image off screen; one that went away is
// refused as Gone. Nothing when the server cannot be reached or fails.
void capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                   ImageHandler handler);

// The window's entry (number, owner pid, frame in root coordinates); empty
// when the window does not exist. Bounded by the same wait as the handlers.
std::vector<WindowInfo> window_info(std::uint32_t options, std::uint32_t window_id);

// The calls above as the window screenshots' WindowCapture
// (desktop/screen_capture.hpp).
class XCapture final : public WindowCapture {
 public:
  void shareable_content(ContentHandler handler) override;
  void capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                     ImageHandler handler) override;
  std::vector<WindowInfo> window_info(std::uint32_t options, std::uint32_t window_id) override;
};

// How the server lays out the pixels of one image.
struct PixelLayout {
  std::uint8_t depth = 24;
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;
  bool msb_first = false;
  std::uint32_t red_mask = 0xFF0000;
  std::uint32_t green_mask = 0x00FF00;
  std::uint32_t blue_mask = 0x0000FF;
};

// A ZPixmap image of width × height as premultiplied RGBA: the colour
// channels scaled from their masks, alpha from the bits of a depth-32 image
// that no colour mask covers (X's ARGB visuals carry premultiplied colour),
// 255 for other depths. Nothing when the data is too short or the layout is
// not one of 8, 16, 24 or 32 bits per pixel.
std::optional<std::vector<std::uint8_t>> to_rgba(std::span<const std::uint8_t> data,
                                                 std::uint32_t width, std::uint32_t height,
                                                 const PixelLayout& layout);

}  // namespace linux_host::screen_capture::x_capture
