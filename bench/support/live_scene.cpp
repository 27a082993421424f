// A small X client that draws one of the live-session benchmarks' scenes on
// the whole screen of DISPLAY at a fixed rate, until it is ended:
//
//   live_scene static|typing|scrolling [FPS]
//
// "static" draws one picture and then changes nothing; "typing" adds a
// glyph at a text cursor every frame, like someone typing into an editor;
// "scrolling" moves the whole picture up by a text line's part every frame
// and draws the line that comes in at the bottom, like a terminal or a page
// being scrolled. Glyphs are little block patterns: the X server needs no
// fonts for them. It prints "ready" on standard output once the first
// picture is on the screen.
//
// With LIVE_SCENE_MARKS naming a file, each change is noted there once the
// X server has it: a line with the time in microseconds of CLOCK_MONOTONIC
// (a change-to-arrival measurement reads them). The static scene then
// changes one glyph a second (a probe), so that a still screen has changes
// to time too.
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr int kGlyphW = 10;
constexpr int kGlyphH = 18;
constexpr int kScrollStep = 6;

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
  Scene(xcb_connection_t* c, xcb_screen_t* s)
      : c_(c), width_(s->width_in_pixels), height_(s->height_in_pixels) {
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0xf6f4ee, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    ink_ = make_gc(0x1d2a38);
    paper_ = make_gc(0xf6f4ee);
    accent_ = make_gc(0x2f6fd0);
    panel_ = make_gc(0xdcd8cc);
  }

  // The screen's first picture: a title bar, a side panel and some text.
  void first_picture() {
    fill(paper_, 0, 0, width_, height_);
    fill(accent_, 0, 0, width_, 36);
    fill(panel_, 0, 36, 220, height_ - 36);
    Text text;
    for (int y = 60; y + kGlyphH < height_ / 2; y += kGlyphH + 4) {
      for (int x = 240; x + kGlyphW < width_ - 40; x += kGlyphW) glyph(text.next(), x, y);
    }
    cursor_x_ = 240;
    cursor_y_ = height_ / 2 + 20;
    xcb_flush(c_);
  }

  // One glyph at the text cursor; a new line at the right edge, the text
  // area cleared again when it is full.
  void type() {
    fill(paper_, cursor_x_, cursor_y_, kGlyphW + 2, kGlyphH);
    glyph(text_.next(), cursor_x_, cursor_y_);
    cursor_x_ += kGlyphW;
    if (cursor_x_ + kGlyphW >= width_ - 40) {
      cursor_x_ = 240;
      cursor_y_ += kGlyphH + 4;
      if (cursor_y_ + kGlyphH >= height_ - 20) {
        cursor_y_ = height_ / 2 + 20;
        fill(paper_, 240, cursor_y_, width_ - 240, height_ - cursor_y_);
      }
    }
    fill(ink_, cursor_x_, cursor_y_, 2, kGlyphH);  // the cursor
    xcb_flush(c_);
  }

  // The picture below the title bar moves up; the strip that comes in at
  // the bottom gets its part of a text line.
  void scroll() {
    const int top = 36;
    xcb_copy_area(c_, window_, window_, ink_, 0, top + kScrollStep, 0, top, width_,
                  height_ - top - kScrollStep);
    const int y = height_ - kScrollStep;
    fill(paper_, 0, y, width_, kScrollStep);
    fill(panel_, 0, y, 220, kScrollStep);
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
    xcb_flush(c_);
  }

  // The static scene's probe: one glyph in the title bar, another each time.
  void probe() {
    fill(accent_, width_ - 40, 9, kGlyphW + 2, kGlyphH);
    glyph(text_.next() | 1, width_ - 40, 9);
    xcb_flush(c_);
  }

  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_gcontext_t make_gc(std::uint32_t rgb) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, 0};
    xcb_create_gc(c_, gc, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return gc;
  }
  void fill(xcb_gcontext_t gc, int x, int y, int w, int h) {
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, window_, gc, 1, &r);
  }
  void glyph(std::uint32_t code, int x, int y) { glyph_rows(code, x, y, 0, kGlyphH); }
  // Rows [first, first + count) of a glyph: a 4x6 block pattern from its code.
  void glyph_rows(std::uint32_t code, int x, int y, int first, int count) {
    if (code == 0) return;
    std::vector<xcb_rectangle_t> blocks;
    for (int by = 0; by < 6; ++by) {
      for (int bx = 0; bx < 4; ++bx) {
        if (((code >> (by * 4 + bx) % 16) & 1) == 0) continue;
        const int top = std::max(by * 3, first);
        const int bottom = std::min(by * 3 + 3, first + count);
        if (top >= bottom) continue;
        blocks.push_back({static_cast<std::int16_t>(x + 1 + bx * 2),
                          static_cast<std::int16_t>(y + top - first), 2,
                          static_cast<std::uint16_t>(bottom - top)});
      }
    }
    if (!blocks.empty()) {
      xcb_poly_fill_rectangle(c_, window_, ink_, static_cast<std::uint32_t>(blocks.size()),
                              blocks.data());
    }
  }

  xcb_connection_t* c_;
  int width_;
  int height_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t ink_ = 0;
  xcb_gcontext_t paper_ = 0;
  xcb_gcontext_t accent_ = 0;
  xcb_gcontext_t panel_ = 0;
  Text text_;
  Text line_text_;
  std::vector<std::uint32_t> line_;
  int cursor_x_ = 0;
  int cursor_y_ = 0;
  int scrolled_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "static";
  const int fps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  if (kind != "static" && kind != "typing" && kind != "scrolling") {
    std::fprintf(stderr, "live_scene: unknown scene %s (static, typing or scrolling)\n",
                 kind.c_str());
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "live_scene: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Scene scene(c, screen);
  scene.first_picture();
  scene.sync();
  std::printf("ready\n");
  std::fflush(stdout);
  std::FILE* marks = nullptr;
  if (const char* path = std::getenv("LIVE_SCENE_MARKS"); path != nullptr && *path != '\0') {
    marks = std::fopen(path, "w");
    if (marks == nullptr) std::fprintf(stderr, "live_scene: cannot write %s\n", path);
  }
  const bool probing = kind == "static" && marks != nullptr;
  const auto period = probing ? std::chrono::nanoseconds(1'000'000'000)
                              : std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = std::chrono::steady_clock::now();
  while (g_stop == 0 && xcb_connection_has_error(c) == 0) {
    next += period;
    if (kind == "typing") {
      scene.type();
    } else if (kind == "scrolling") {
      scene.scroll();
    } else if (probing) {
      scene.probe();
    }
    // Round trips keep the drawing at the frame rate instead of queued up.
    if (kind != "static" || probing) scene.sync();
    if (marks != nullptr) {
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      std::fprintf(marks, "%lld\n", static_cast<long long>(now));
      std::fflush(marks);
    }
    std::this_thread::sleep_until(next);
  }
  if (marks != nullptr) std::fclose(marks);
  xcb_disconnect(c);
  return 0;
}
