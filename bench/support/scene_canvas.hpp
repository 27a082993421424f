// Where live_scene draws: the whole screen of an X display (a window over
// it) or of a Wayland desktop (a full-screen window of shared memory). The
// scene draws filled rectangles and moves parts of its picture; show() puts
// what was drawn since the last show on the screen and returns once the
// display server has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelm_bench::scene {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Rectangles filled with a colour (0xRRGGBB).
  virtual void fill(std::uint32_t rgb, const Rect* rects, std::size_t count) = 0;
  // The picture's `width` x `height` pixels at (sx, sy) drawn at (dx, dy).
  virtual void copy(int sx, int sy, int dx, int dy, int width, int height) = 0;
  // False once the display server is gone.
  virtual bool show() = 0;
};

// The Wayland desktop of WAYLAND_DISPLAY; null with `why` when it cannot
// be drawn on.
std::unique_ptr<Canvas> wayland_canvas(std::string* why);

}  // namespace pelm_bench::scene
