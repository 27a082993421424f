// live_scene's canvas on a Wayland desktop: a full-screen window whose
// picture lies in shared memory (XRGB, drawn here), committed with the
// rectangles that changed. A buffer that the compositor still reads is
// not drawn into: the next picture goes into the other one, which first
// takes over from the newest picture what changed since it was shown.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/support/scene_canvas.hpp"
#include "xdg-shell-v1-client-protocol.h"

namespace pelm_bench::scene {

namespace {

class WaylandCanvas final : public Canvas {
 public:
  ~WaylandCanvas() override {
    for (Buffer& b : buffers_) {
      if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
      if (b.pixels != nullptr) ::munmap(b.pixels, b.size);
    }
    if (output_ != nullptr) wl_output_destroy(output_);
    if (toplevel_ != nullptr) xdg_toplevel_destroy(toplevel_);
    if (xdg_surface_ != nullptr) xdg_surface_destroy(xdg_surface_);
    if (surface_ != nullptr) wl_surface_destroy(surface_);
    if (wm_ != nullptr) xdg_wm_base_destroy(wm_);
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }

  bool open(std::string* why) {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
      *why = "cannot connect to the Wayland desktop (WAYLAND_DISPLAY, XDG_RUNTIME_DIR)";
      return false;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    // Twice: the output's mode comes in answer to its binding.
    wl_display_roundtrip(display_);
    wl_display_roundtrip(display_);
    if (compositor_ == nullptr || shm_ == nullptr || wm_ == nullptr) {
      *why = "the compositor offers no wl_compositor 4, wl_shm or xdg_wm_base";
      return false;
    }
    surface_ = wl_compositor_create_surface(compositor_);
    xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_, surface_);
    xdg_surface_add_listener(xdg_surface_, &kSurface, this);
    toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    xdg_toplevel_add_listener(toplevel_, &kToplevel, this);
    xdg_toplevel_set_title(toplevel_, "live scene");
    xdg_toplevel_set_fullscreen(toplevel_, nullptr);
    wl_surface_commit(surface_);
    while (!configured_) {
      if (wl_display_dispatch(display_) < 0) {
        *why = "the compositor went away before the window was placed";
        return false;
      }
    }
    // A compositor that leaves the size to the client (sway, until the
    // window shows something) gets the output's.
    if (width_ <= 0 || height_ <= 0) {
      width_ = output_width_;
      height_ = output_height_;
    }
    if (width_ <= 0 || height_ <= 0) {
      *why = "neither the compositor nor its output gave the full-screen window a size";
      return false;
    }
    for (Buffer& b : buffers_) {
      if (!make(b)) {
        *why = "no shared memory for the window's picture";
        return false;
      }
    }
    // The first picture is drawn whole into both.
    buffers_[1].missing.push_back(Rect{0, 0, width_, height_});
    return true;
  }

  int width() const override { return width_; }
  int height() const override { return height_; }

  void fill(std::uint32_t rgb, const Rect* rects, std::size_t count) override {
    Buffer& b = target();
    const std::uint32_t pixel = 0xff000000u | rgb;
    for (std::size_t i = 0; i < count; ++i) {
      const Rect r = clip(rects[i]);
      if (r.width <= 0 || r.height <= 0) continue;
      for (int y = r.y; y < r.y + r.height; ++y) {
        std::uint32_t* row = b.row(y, width_);
        std::fill(row + r.x, row + r.x + r.width, pixel);
      }
      add_rect(damage_, r);
    }
  }

  void copy(int sx, int sy, int dx, int dy, int w, int h) override {
    Buffer& b = target();
    const Rect to = clip(Rect{dx, dy, w, h});
    if (to.width <= 0 || to.height <= 0) return;
    const auto bytes = static_cast<std::size_t>(w) * 4;
    if (dy < sy) {
      for (int y = 0; y < h; ++y)
        std::memmove(b.row(dy + y, width_) + dx, b.row(sy + y, width_) + sx, bytes);
    } else {
      for (int y = h - 1; y >= 0; --y)
        std::memmove(b.row(dy + y, width_) + dx, b.row(sy + y, width_) + sx, bytes);
    }
    add_rect(damage_, to);
  }

  bool show() override {
    if (current_ >= 0 && !damage_.empty()) {
      Buffer& b = buffers_[static_cast<std::size_t>(current_)];
      wl_surface_attach(surface_, b.buffer, 0, 0);
      for (const Rect& r : damage_) wl_surface_damage_buffer(surface_, r.x, r.y, r.width, r.height);
      wl_surface_commit(surface_);
      b.busy = true;
      // The other buffer lacks this picture's changes.
      Buffer& other = buffers_[static_cast<std::size_t>(1 - current_)];
      for (const Rect& r : damage_) add_rect(other.missing, r);
      front_ = current_;
      current_ = -1;
      damage_.clear();
    }
    return wl_display_roundtrip(display_) >= 0;
  }

 private:
  struct Buffer {
    wl_buffer* buffer = nullptr;
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
    bool busy = false;  // attached and not released by the compositor
    // Rectangles where it differs from the newest picture.
    std::vector<Rect> missing;
    std::uint32_t* row(int y, int width) {
      return reinterpret_cast<std::uint32_t*>(pixels) + static_cast<std::ptrdiff_t>(y) * width;
    }
  };

  Rect clip(Rect r) const {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, width_), y1 = std::min(r.y + r.height, height_);
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }

  // Many small rectangles become their bounding box: a little more damage
  // or copying costs less than long lists (and a picture's damage requests
  // must fit the connection's buffer).
  static void add_rect(std::vector<Rect>& list, const Rect& r) {
    list.push_back(r);
    if (list.size() <= 64) return;
    int x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    for (const Rect& m : list) {
      x0 = std::min(x0, m.x);
      y0 = std::min(y0, m.y);
      x1 = std::max(x1, m.x + m.width);
      y1 = std::max(y1, m.y + m.height);
    }
    list.assign(1, Rect{x0, y0, x1 - x0, y1 - y0});
  }

  // The buffer this picture is drawn into: one the compositor does not
  // read, brought up to date from the newest picture.
  Buffer& target() {
    if (current_ >= 0) return buffers_[static_cast<std::size_t>(current_)];
    for (;;) {
      for (int i : {front_ < 0 ? 0 : front_, front_ < 0 ? 1 : 1 - front_}) {
        Buffer& b = buffers_[static_cast<std::size_t>(i)];
        if (b.busy) continue;
        if (front_ >= 0 && i != front_) {
          Buffer& newest = buffers_[static_cast<std::size_t>(front_)];
          for (const Rect& r : b.missing) {
            for (int y = r.y; y < r.y + r.height; ++y) {
              std::memcpy(b.row(y, width_) + r.x, newest.row(y, width_) + r.x,
                          static_cast<std::size_t>(r.width) * 4);
            }
          }
        }
        b.missing.clear();
        current_ = i;
        return b;
      }
      // Both are still read: wait for a release.
      if (wl_display_dispatch(display_) < 0) {
        current_ = front_ < 0 ? 0 : front_;
        return buffers_[static_cast<std::size_t>(current_)];
      }
    }
  }

  bool make(Buffer& b) {
    const int stride = width_ * 4;
    b.size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_);
    const int fd = ::memfd_create("live-scene", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (::ftruncate(fd, static_cast<off_t>(b.size)) != 0) {
      ::close(fd);
      return false;
    }
    void* map = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    b.pixels = static_cast<std::uint8_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(b.size));
    b.buffer = wl_shm_pool_create_buffer(pool, 0, width_, height_, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    wl_buffer_add_listener(b.buffer, &kBuffer, &b);
    return true;
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
    auto* c = static_cast<WaylandCanvas*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && version >= 4) {
      c->compositor_ = static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
      c->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
      c->wm_ =
          static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      xdg_wm_base_add_listener(c->wm_, &kWm, c);
    } else if (std::strcmp(interface, wl_output_interface.name) == 0 && c->output_ == nullptr) {
      c->output_ =
          static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
      wl_output_add_listener(c->output_, &kOutput, c);
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static void on_ping(void*, xdg_wm_base* wm, std::uint32_t serial) {
    xdg_wm_base_pong(wm, serial);
  }
  static void on_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    xdg_surface_ack_configure(surface, serial);
    // Without a size open() gives up.
    static_cast<WaylandCanvas*>(data)->configured_ = true;
  }
  static void on_toplevel_configure(void* data, xdg_toplevel*, std::int32_t width,
                                    std::int32_t height, wl_array*) {
    auto* c = static_cast<WaylandCanvas*>(data);
    // The size is taken once: the scene draws for the screen it started on.
    if (c->width_ == 0 && width > 0 && height > 0) {
      c->width_ = width;
      c->height_ = height;
    }
  }
  static void on_close(void*, xdg_toplevel*) {}
  static void on_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t, const char*, const char*, std::int32_t) {}
  static void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                      std::int32_t height, std::int32_t) {
    auto* c = static_cast<WaylandCanvas*>(data);
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
      c->output_width_ = width;
      c->output_height_ = height;
    }
  }
  static void on_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }

  static constexpr wl_registry_listener kRegistry{&on_global, &on_global_remove};
  static constexpr xdg_wm_base_listener kWm{&on_ping};
  static constexpr xdg_surface_listener kSurface{&on_surface_configure};
  static constexpr xdg_toplevel_listener kToplevel{&on_toplevel_configure, &on_close};
  static constexpr wl_buffer_listener kBuffer{&on_release};
  static constexpr wl_output_listener kOutput{&on_geometry, &on_mode, nullptr,
                                              nullptr,      nullptr,  nullptr};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdg_surface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  wl_output* output_ = nullptr;
  int output_width_ = 0;
  int output_height_ = 0;
  bool configured_ = false;
  int width_ = 0;
  int height_ = 0;
  Buffer buffers_[2];
  int current_ = -1;  // drawn into now
  int front_ = -1;    // shown last: the newest picture
  std::vector<Rect> damage_;
};

}  // namespace

std::unique_ptr<Canvas> wayland_canvas(std::string* why) {
  auto canvas = std::make_unique<WaylandCanvas>();
  if (!canvas->open(why)) return nullptr;
  return canvas;
}

}  // namespace pelm_bench::scene
