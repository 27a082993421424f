// A small client that draws one of the live-session benchmarks' scenes on
// the whole screen of DISPLAY (an X client) or, with --wayland, of the
// Wayland desktop of WAYLAND_DISPLAY (a full-screen window of shared
// memory, live_scene_wayland.cpp) at a fixed rate, until it is ended:
//
//   live_scene [--wayland] static|typing|scrolling [FPS]
//
// "static" draws one picture and then changes nothing; "typing" adds a
// glyph at a text cursor every frame, like someone typing into an editor;
// "scrolling" moves the whole picture up by a text line's part every frame
// and draws the line that comes in at the bottom, like a terminal or a page
// being scrolled. Glyphs are little block patterns: the display server needs
// no fonts for them. It prints "ready" on standard output once the first
// picture is on the screen.
//
// With LIVE_SCENE_MARKS naming a file, each change is noted there once the
// display server has it: a line with the time in microseconds of CLOCK_MONOTONIC
// (a change-to-arrival measurement reads them). The static scene then
// changes one glyph a second (a probe), so that a still screen has changes
// to time too.
//
// With LIVE_SCENE_PATCH set as well, every change also writes its number
// into a patch in the title bar, so that a viewer can read from a picture
// which change it shows: the number of lines in the marks file so far,
// modulo 65536, in Gray code (one cell flips per change), as kPatchBits
// cells of kPatchCell x kPatchCell pixels in a row at the top edge, ending
// kPatchMargin pixels left of the right edge (the top-left corner is where
// the agent's launcher window opens), bit 0 at the left, black for 0 and
// white for 1. The first picture shows 0.
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/scene_canvas.hpp"

namespace {

using pelm_bench::scene::Canvas;
using pelm_bench::scene::Rect;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr int kGlyphW = 10;
constexpr int kGlyphH = 18;
constexpr int kScrollStep = 6;
constexpr int kPatchBits = 16;
constexpr int kPatchCell = 8;
constexpr int kPatchMargin = 64;

constexpr std::uint32_t kInk = 0x1d2a38;
constexpr std::uint32_t kPaper = 0xf6f4ee;
constexpr std::uint32_t kAccent = 0x2f6fd0;
constexpr std::uint32_t kPanel = 0xdcd8cc;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xffffff;

// The screen of an X display: a window over all of it, drawn with the
// server's own requests.
class XCanvas final : public Canvas {
 public:
  XCanvas(xcb_connection_t* c, xcb_screen_t* s)
      : c_(c), width_(s->width_in_pixels), height_(s->height_in_pixels) {
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {kPaper, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
  }
  ~XCanvas() override { xcb_disconnect(c_); }

  int width() const override { return width_; }
  int height() const override { return height_; }

  void fill(std::uint32_t rgb, const Rect* rects, std::size_t count) override {
    std::vector<xcb_rectangle_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back({static_cast<std::int16_t>(rects[i].x), static_cast<std::int16_t>(rects[i].y),
                     static_cast<std::uint16_t>(rects[i].width),
                     static_cast<std::uint16_t>(rects[i].height)});
    }
    if (!out.empty()) {
      xcb_poly_fill_rectangle(c_, window_, gc(rgb), static_cast<std::uint32_t>(out.size()),
                              out.data());
    }
  }

  void copy(int sx, int sy, int dx, int dy, int w, int h) override {
    xcb_copy_area(c_, window_, window_, gc(kInk), static_cast<std::int16_t>(sx),
                  static_cast<std::int16_t>(sy), static_cast<std::int16_t>(dx),
                  static_cast<std::int16_t>(dy), static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(h));
  }

  // A round trip: the drawing is at the server, not queued behind.
  bool show() override {
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return xcb_connection_has_error(c_) == 0;
  }

 private:
  xcb_gcontext_t gc(std::uint32_t rgb) {
    auto it = gcs_.find(rgb);
    if (it != gcs_.end()) return it->second;
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, 0};
    xcb_create_gc(c_, gc, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    gcs_.emplace(rgb, gc);
    return gc;
  }

  xcb_connection_t* c_;
  int width_;
  int height_;
  xcb_window_t window_ = 0;
  std::map<std::uint32_t, xcb_gcontext_t> gcs_;
};

// A deterministic stream of glyph codes: letters and spaces of word length.
class Text {
 public:
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    if (--word_ <= 0) {
      word_ = 2 + static_cast<int>((state_ >> 24) % 8);
      return 0;  // a space
    }
    return 1 + ((state_ >> 16) & 0xffff);
  }

 private:
  std::uint32_t state_ = 12345;
  int word_ = 5;
};

class Scene {
 public:
  explicit Scene(Canvas& canvas)
      : canvas_(canvas), width_(canvas.width()), height_(canvas.height()) {}

  // Draws only the cells that differ from the number shown before, so that
  // a change costs one cell.
  void patch(std::uint32_t number, bool whole) {
    const std::uint32_t gray = (number ^ (number >> 1)) & 0xffff;
    for (int bit = 0; bit < kPatchBits; ++bit) {
      const std::uint32_t mask = 1u << bit;
      if (!whole && ((gray ^ patch_gray_) & mask) == 0) continue;
      const int left = width_ - kPatchMargin - kPatchBits * kPatchCell;
      fill((gray & mask) != 0 ? kWhite : kBlack, left + bit * kPatchCell, 0, kPatchCell,
           kPatchCell);
    }
    patch_gray_ = gray;
  }

  // The screen's first picture: a title bar, a side panel and some text.
  void first_picture() {
    fill(kPaper, 0, 0, width_, height_);
    fill(kAccent, 0, 0, width_, 36);
    fill(kPanel, 0, 36, 220, height_ - 36);
    Text text;
    for (int y = 60; y + kGlyphH < height_ / 2; y += kGlyphH + 4) {
      for (int x = 240; x + kGlyphW < width_ - 40; x += kGlyphW) glyph(text.next(), x, y);
    }
    cursor_x_ = 240;
    cursor_y_ = height_ / 2 + 20;
  }

  // One glyph at the text cursor; a new line at the right edge, the text
  // area cleared again when it is full.
  void type() {
    fill(kPaper, cursor_x_, cursor_y_, kGlyphW + 2, kGlyphH);
    glyph(text_.next(), cursor_x_, cursor_y_);
    cursor_x_ += kGlyphW;
    if (cursor_x_ + kGlyphW >= width_ - 40) {
      cursor_x_ = 240;
      cursor_y_ += kGlyphH + 4;
      if (cursor_y_ + kGlyphH >= height_ - 20) {
        cursor_y_ = height_ / 2 + 20;
        fill(kPaper, 240, cursor_y_, width_ - 240, height_ - cursor_y_);
      }
    }
    fill(kInk, cursor_x_, cursor_y_, 2, kGlyphH);  // the cursor
  }

  // The picture below the title bar moves up; the strip that comes in at
  // the bottom gets its part of a text line.
  void scroll() {
    const int top = 36;
    canvas_.copy(0, top + kScrollStep, 0, top, width_, height_ - top - kScrollStep);
    const int y = height_ - kScrollStep;
    fill(kPaper, 0, y, width_, kScrollStep);
    fill(kPanel, 0, y, 220, kScrollStep);
    // Each line is kGlyphH + 4 rows tall: its glyphs cross several strips.
    const int row = scrolled_ % (kGlyphH + 4);
    if (row < kGlyphH) {
      Text& text = line_text_;
      if (row == 0) {
        line_.clear();
        for (int x = 240; x + kGlyphW < width_ - 40; x += kGlyphW) line_.push_back(text.next());
      }
      for (std::size_t i = 0; i < line_.size(); ++i) {
        glyph_rows(line_[i], 240 + static_cast<int>(i) * kGlyphW, y, row,
                   std::min(kScrollStep, kGlyphH - row));
      }
    }
    scrolled_ += kScrollStep;
  }

  // The static scene's probe: one glyph in the title bar, another each time.
  void probe() {
    fill(kAccent, width_ - 40, 9, kGlyphW + 2, kGlyphH);
    glyph(text_.next() | 1, width_ - 40, 9);
  }

  bool show() { return canvas_.show(); }

 private:
  void fill(std::uint32_t rgb, int x, int y, int w, int h) {
    const Rect r{x, y, w, h};
    canvas_.fill(rgb, &r, 1);
  }
  void glyph(std::uint32_t code, int x, int y) { glyph_rows(code, x, y, 0, kGlyphH); }
  // Rows [first, first + count) of a glyph: a 4x6 block pattern from its code.
  void glyph_rows(std::uint32_t code, int x, int y, int first, int count) {
    if (code == 0) return;
    std::vector<Rect> blocks;
    for (int by = 0; by < 6; ++by) {
      for (int bx = 0; bx < 4; ++bx) {
        if (((code >> (by * 4 + bx) % 16) & 1) == 0) continue;
        const int top = std::max(by * 3, first);
        const int bottom = std::min(by * 3 + 3, first + count);
        if (top >= bottom) continue;
        blocks.push_back({x + 1 + bx * 2, y + top - first, 2, bottom - top});
      }
    }
    if (!blocks.empty()) canvas_.fill(kInk, blocks.data(), blocks.size());
  }

  Canvas& canvas_;
  int width_;
  int height_;
  std::uint32_t patch_gray_ = 0;
  Text text_;
  Text line_text_;
  std::vector<std::uint32_t> line_;
  int cursor_x_ = 0;
  int cursor_y_ = 0;
  int scrolled_ = 0;
};

std::unique_ptr<Canvas> x_canvas(std::string* why) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    *why = "cannot open the display";
    return nullptr;
  }
  return std::make_unique<XCanvas>(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data);
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool wayland = argc > arg && std::strcmp(argv[arg], "--wayland") == 0;
  if (wayland) ++arg;
  const std::string kind = argc > arg ? argv[arg] : "static";
  const int fps = argc > arg + 1 ? std::max(1, std::atoi(argv[arg + 1])) : 30;
  if (kind != "static" && kind != "typing" && kind != "scrolling") {
    std::fprintf(stderr, "live_scene: unknown scene %s (static, typing or scrolling)\n",
                 kind.c_str());
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  std::string why;
  std::unique_ptr<Canvas> canvas =
      wayland ? pelm_bench::scene::wayland_canvas(&why) : x_canvas(&why);
  if (!canvas) {
    std::fprintf(stderr, "live_scene: %s\n", why.c_str());
    return 1;
  }
  Scene scene(*canvas);
  scene.first_picture();
  scene.show();
  std::printf("ready\n");
  std::fflush(stdout);
  std::FILE* marks = nullptr;
  if (const char* path = std::getenv("LIVE_SCENE_MARKS"); path != nullptr && *path != '\0') {
    marks = std::fopen(path, "w");
    if (marks == nullptr) std::fprintf(stderr, "live_scene: cannot write %s\n", path);
  }
  const char* patch_env = std::getenv("LIVE_SCENE_PATCH");
  const bool patching = marks != nullptr && patch_env != nullptr && *patch_env != '\0';
  if (patching) {
    scene.patch(0, true);
    scene.show();
  }
  const bool probing = kind == "static" && marks != nullptr;
  const auto period = probing ? std::chrono::nanoseconds(1'000'000'000)
                              : std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = std::chrono::steady_clock::now();
  std::uint32_t changes = 0;
  bool alive = true;
  while (g_stop == 0 && alive) {
    next += period;
    if (kind == "typing") {
      scene.type();
    } else if (kind == "scrolling") {
      scene.scroll();
    } else if (probing) {
      scene.probe();
    }
    const bool changed = kind != "static" || probing;
    if (changed) ++changes;
    if (patching && changed) scene.patch(changes, false);
    // Round trips keep the drawing at the frame rate instead of queued up.
    if (changed) alive = scene.show();
    if (marks != nullptr && changed) {
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      std::fprintf(marks, "%lld\n", static_cast<long long>(now));
      std::fflush(marks);
    }
    std::this_thread::sleep_until(next);
  }
  if (marks != nullptr) std::fclose(marks);
  return 0;
}
