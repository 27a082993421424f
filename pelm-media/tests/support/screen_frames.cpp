#include "pelm-media/tests/support/screen_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace pelm_test::media {
namespace {

struct Rgb {
  int r, g, b;
};

// BT.601 limited range, as a capture conversion would give.
void to_yuv(Rgb c, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
  y = static_cast<std::uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
  u = static_cast<std::uint8_t>(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128);
  v = static_cast<std::uint8_t>(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128);
}

I420Frame blank(std::uint32_t w, std::uint32_t h) {
  I420Frame f;
  f.width = w;
  f.height = h;
  f.y.assign(std::size_t{w} * h, 0);
  f.u.assign(std::size_t{f.chroma_width()} * f.chroma_height(), 128);
  f.v.assign(f.u.size(), 128);
  return f;
}

void fill_rect(I420Frame& f, int x0, int y0, int w, int h, Rgb c) {
  std::uint8_t yy, uu, vv;
  to_yuv(c, yy, uu, vv);
  const int x1 = std::min<int>(x0 + w, static_cast<int>(f.width));
  const int y1 = std::min<int>(y0 + h, static_cast<int>(f.height));
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  for (int y = y0; y < y1; ++y) {
    std::memset(&f.y[std::size_t(y) * f.width + x0], yy, std::size_t(x1 - x0));
  }
  for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
    for (int x = x0 / 2; x < (x1 + 1) / 2; ++x) {
      f.u[std::size_t(y) * f.chroma_width() + x] = uu;
      f.v[std::size_t(y) * f.chroma_width() + x] = vv;
    }
  }
}

// A small font: 64 glyphs of 5x7 pixels, each two to four strokes
// (vertical, horizontal, diagonal), so that text rows look like letters
// rather than noise.
struct Font {
  std::uint64_t glyph[64];  // 35 bits, row-major
  Font() {
    std::mt19937 rng(1234);
    for (auto& g : glyph) {
      g = 0;
      const int strokes = 2 + static_cast<int>(rng() % 3);
      for (int s = 0; s < strokes; ++s) {
        const int kind = static_cast<int>(rng() % 4);
        const int a = static_cast<int>(rng() % 5), b = static_cast<int>(rng() % 7);
        for (int t = 0; t < 7; ++t) {
          int x = 0, y = 0;
          if (kind == 0) x = a, y = t;            // vertical
          if (kind == 1) x = t % 5, y = b;        // horizontal
          if (kind == 2) x = (a + t) % 5, y = t;  // diagonal
          if (kind == 3) x = std::clamp(t * 5 / 7, 0, 4), y = 6 - t;
          g |= std::uint64_t{1} << (y * 5 + x);
        }
      }
    }
  }
};

// Rows of 6x14 glyph cells with word gaps and ragged line ends, dark on the
// given luma.
void draw_text(std::uint8_t* luma, std::size_t stride, int x0, int y0, int w, int h,
               std::mt19937& rng, std::uint8_t ink) {
  static const Font font;
  for (int line = 0; line + 14 <= h; line += 14) {
    int x = 4;
    const int line_len =
        w - 8 - static_cast<int>(rng() % static_cast<unsigned>(std::max(w / 3, 1)));
    while (x + 6 <= line_len) {
      const int word = 2 + static_cast<int>(rng() % 8);
      for (int c = 0; c < word && x + 6 <= line_len; ++c, x += 6) {
        const std::uint64_t bits = font.glyph[rng() % 64];
        for (int gy = 0; gy < 7; ++gy) {
          for (int gx = 0; gx < 5; ++gx) {
            if (bits >> (gy * 5 + gx) & 1) {
              luma[std::size_t(y0 + line + 3 + gy) * stride + std::size_t(x0 + x + gx)] = ink;
            }
          }
        }
      }
      x += 6;
    }
  }
}

void draw_window(I420Frame& f, int x, int y, int w, int h, Rgb title, std::mt19937& rng) {
  fill_rect(f, x - 1, y - 1, w + 2, h + 2, {60, 60, 60});
  fill_rect(f, x, y, w, 24, title);
  fill_rect(f, x + 8, y + 6, 12, 12, {230, 80, 70});
  fill_rect(f, x + 26, y + 6, 12, 12, {240, 190, 60});
  fill_rect(f, x + 44, y + 6, 12, 12, {90, 200, 90});
  fill_rect(f, x, y + 24, w, h - 24, {250, 250, 250});
  draw_text(f.y.data(), f.width, x + 6, y + 30,
            std::min<int>(w - 12, static_cast<int>(f.width) - x - 6),
            std::min<int>(h - 36, static_cast<int>(f.height) - y - 30), rng, 30);
}

}  // namespace

const char* scene_name(SceneKind kind) {
  switch (kind) {
    case SceneKind::StillDesktop:
      return "still_desktop";
    case SceneKind::ScrollingText:
      return "scrolling_text";
    case SceneKind::FullMotion:
      return "full_motion";
  }
  return "?";
}

ScreenScene::ScreenScene(SceneKind kind, std::uint32_t w, std::uint32_t h, std::uint32_t seed)
    : kind_(kind), seed_(seed) {
  std::mt19937 rng(seed);
  desktop_ = blank(w, h);
  // Wallpaper: a soft vertical gradient, a menu bar and a dock.
  for (std::uint32_t y = 0; y < h; ++y) {
    const int t = static_cast<int>(y * 255 / std::max<std::uint32_t>(h - 1, 1));
    fill_rect(desktop_, 0, static_cast<int>(y), static_cast<int>(w), 1,
              {40 + t / 5, 70 + t / 6, 120 + t / 4});
  }
  fill_rect(desktop_, 0, 0, static_cast<int>(w), 24, {236, 236, 236});
  draw_text(desktop_.y.data(), w, 8, 3, static_cast<int>(w / 3), 20, rng, 20);
  const int dock_w = static_cast<int>(w * 6 / 10);
  fill_rect(desktop_, (static_cast<int>(w) - dock_w) / 2, static_cast<int>(h) - 70, dock_w, 62,
            {200, 200, 210});
  for (int i = 0; i < 12; ++i) {
    fill_rect(desktop_, (static_cast<int>(w) - dock_w) / 2 + 14 + i * (dock_w - 28) / 12,
              static_cast<int>(h) - 62, 44, 44,
              {static_cast<int>(rng() % 200) + 30, static_cast<int>(rng() % 200) + 30,
               static_cast<int>(rng() % 200) + 30});
  }
  draw_window(desktop_, static_cast<int>(w / 20), static_cast<int>(h / 10),
              static_cast<int>(w * 5 / 10), static_cast<int>(h * 6 / 10), {220, 220, 225}, rng);
  draw_window(desktop_, static_cast<int>(w * 45 / 100), static_cast<int>(h * 25 / 100),
              static_cast<int>(w * 5 / 10), static_cast<int>(h * 6 / 10), {205, 210, 230}, rng);
  current_ = desktop_;

  // The scrolling window covers the front window's client area.
  win_x_ = w * 45 / 100 + 6;
  win_y_ = h * 25 / 100 + 30;
  win_w_ = std::min<std::uint32_t>(w * 5 / 10 - 12, w - win_x_);
  win_h_ = std::min<std::uint32_t>(h * 6 / 10 - 36, h - win_y_);
  if (kind == SceneKind::ScrollingText) {
    document_width_ = win_w_;
    document_height_ = win_h_ * 8;
    document_.assign(std::size_t{document_width_} * document_height_, 250);
    draw_text(document_.data(), document_width_, 0, 0, static_cast<int>(document_width_),
              static_cast<int>(document_height_), rng, 30);
    render_scroll(0);
    desktop_ = current_;
  }
  if (kind == SceneKind::FullMotion) {
    texture_ = blank(w + 512, h + 512);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (std::uint32_t y = 0; y < texture_.height; ++y) {
      for (std::uint32_t x = 0; x < texture_.width; ++x) {
        const double v = 128 + 50 * std::sin(x * 0.021) * std::cos(y * 0.017) +
                         30 * std::sin((x + 2 * y) * 0.005) + noise(rng);
        texture_.y[std::size_t(y) * texture_.width + x] =
            static_cast<std::uint8_t>(std::clamp(v, 16.0, 235.0));
      }
    }
    for (std::uint32_t y = 0; y < texture_.chroma_height(); ++y) {
      for (std::uint32_t x = 0; x < texture_.chroma_width(); ++x) {
        const std::size_t i = std::size_t(y) * texture_.chroma_width() + x;
        texture_.u[i] = static_cast<std::uint8_t>(128 + 40 * std::sin(x * 0.013 + y * 0.007));
        texture_.v[i] = static_cast<std::uint8_t>(128 + 40 * std::cos(x * 0.009 - y * 0.011));
      }
    }
  }
}

void ScreenScene::render_scroll(int index) {
  // 6 pixels per frame, wrapping in the document.
  const std::uint32_t top = static_cast<std::uint32_t>(index * 6) % (document_height_ - win_h_);
  for (std::uint32_t r = 0; r < win_h_; ++r) {
    std::memcpy(&current_.y[std::size_t(win_y_ + r) * current_.width + win_x_],
                &document_[std::size_t(top + r) * document_width_], win_w_);
  }
}

void ScreenScene::render_motion(int index) {
  // A diagonal pan that changes every pixel of every frame.
  const std::uint32_t dx = static_cast<std::uint32_t>(index * 7) % 512;
  const std::uint32_t dy = static_cast<std::uint32_t>(index * 3) % 512;
  for (std::uint32_t y = 0; y < current_.height; ++y) {
    std::memcpy(&current_.y[std::size_t(y) * current_.width],
                &texture_.y[std::size_t(y + dy) * texture_.width + dx], current_.width);
  }
  for (std::uint32_t y = 0; y < current_.chroma_height(); ++y) {
    std::memcpy(&current_.u[std::size_t(y) * current_.chroma_width()],
                &texture_.u[std::size_t(y + dy / 2) * texture_.chroma_width() + dx / 2],
                current_.chroma_width());
    std::memcpy(&current_.v[std::size_t(y) * current_.chroma_width()],
                &texture_.v[std::size_t(y + dy / 2) * texture_.chroma_width() + dx / 2],
                current_.chroma_width());
  }
}

const I420Frame& ScreenScene::frame(int index) {
  switch (kind_) {
    case SceneKind::StillDesktop:
      break;
    case SceneKind::ScrollingText:
      render_scroll(index);
      break;
    case SceneKind::FullMotion:
      render_motion(index);
      break;
  }
  return current_;
}

void copy_into(const I420Frame& f, const pelm_media::encode::I420Planes& p) {
  for (std::uint32_t y = 0; y < f.height; ++y) {
    std::memcpy(p.y + std::size_t(y) * p.stride_y, &f.y[std::size_t(y) * f.width], f.width);
  }
  for (std::uint32_t y = 0; y < f.chroma_height(); ++y) {
    std::memcpy(p.u + std::size_t(y) * p.stride_u, &f.u[std::size_t(y) * f.chroma_width()],
                f.chroma_width());
    std::memcpy(p.v + std::size_t(y) * p.stride_v, &f.v[std::size_t(y) * f.chroma_width()],
                f.chroma_width());
  }
}

double plane_psnr(const std::uint8_t* a, int stride_a, const std::uint8_t* b, int stride_b,
                  std::uint32_t width, std::uint32_t height) {
  double sse = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* ra = a + std::ptrdiff_t(y) * stride_a;
    const std::uint8_t* rb = b + std::ptrdiff_t(y) * stride_b;
    for (std::uint32_t x = 0; x < width; ++x) {
      const int d = int(ra[x]) - int(rb[x]);
      sse += d * d;
    }
  }
  if (sse == 0) return 99.0;
  const double mse = sse / (double(width) * height);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace pelm_test::media
