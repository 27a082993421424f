#include "linux-host/facilities/x11/x_capture.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "linux-host/facilities/x11/displays.hpp"

namespace linux_host::screen_capture::x_capture {
namespace {

// How long a window-list read may take before it counts as no answer.
constexpr std::chrono::seconds kListWait{4};

// ICCCM's WM_STATE value of an iconified window.
constexpr std::uint32_t kIconicState = 3;

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// One connection to the server of DISPLAY and its screen.
class Connection {
 public:
  Connection() {
    int screen_number = 0;
    c_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
      if (i == screen_number) {
        screen_ = it.data;
        screen_number_ = screen_number;
        break;
      }
    }
  }
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t& screen() const { return *screen_; }
  int screen_number() const { return screen_number_; }

  xcb_atom_t atom(const std::string& name) const {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  int screen_number_ = 0;
};

std::vector<std::uint32_t> card32_property(const Connection& x, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  if (property == XCB_ATOM_NONE) return out;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 0, window, property, type, 0, 1 << 16), nullptr));
  if (!r || r->format != 32 || r->type != type) return out;
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  const int n = xcb_get_property_value_length(r.get()) / 4;
  out.assign(values, values + n);
  return out;
}

struct Geometry {
  Rect frame;           // the inside of the window, root coordinates
  Rect outer;           // with its border
  xcb_window_t parent;  // XCB_WINDOW_NONE for the root
};

// The window's frame in root coordinates; nothing when it does not exist.
std::optional<Geometry> geometry(const Connection& x, xcb_window_t window) {
  auto gc = xcb_get_geometry(x.get(), window);
  auto tc = xcb_translate_coordinates(x.get(), window, x.root(), 0, 0);
  auto qc = xcb_query_tree(x.get(), window);
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.get(), gc, nullptr));
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(x.get(), tc, nullptr));
  Reply<xcb_query_tree_reply_t> q(xcb_query_tree_reply(x.get(), qc, nullptr));
  if (!g || !t || !q) return std::nullopt;
  Geometry out;
  out.frame = Rect{static_cast<double>(t->dst_x), static_cast<double>(t->dst_y),
                   static_cast<double>(g->width), static_cast<double>(g->height)};
  const double b = g->border_width;
  out.outer =
      Rect{out.frame.x - b, out.frame.y - b, out.frame.width + 2 * b, out.frame.height + 2 * b};
  out.parent = q->parent;
  return out;
}

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool inside(const Rect& outer, const Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::optional<PixelLayout> layout_of(const Connection& x, std::uint8_t depth,
                                     xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(x.get());
  PixelLayout layout;
  layout.depth = depth;
  layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool format_found = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) {
      layout.bits_per_pixel = it.data->bits_per_pixel;
      layout.scanline_pad = it.data->scanline_pad;
      format_found = true;
    }
  }
  if (!format_found) return std::nullopt;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem > 0; xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != visual) continue;
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
            v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
          return std::nullopt;
        }
        layout.red_mask = v.data->red_mask;
        layout.green_mask = v.data->green_mask;
        layout.blue_mask = v.data->blue_mask;
        return layout;
      }
    }
  }
  return std::nullopt;
}

// The threads that answer completion handlers, one per call (the work keeps
// what it needs alive). A thread that has finished is joined when the next
// one starts, the others when the process ends; work handed over while the
// process ends runs at once on the caller's thread.
class ApartThreads {
 public:
  ApartThreads() = default;
  ApartThreads(const ApartThreads&) = delete;
  ApartThreads& operator=(const ApartThreads&) = delete;
  ~ApartThreads() {
    std::vector<Running> all;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      all = std::move(running_);
    }
    for (Running& r : all) r.thread.join();
  }

  void run(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      work();
      return;
    }
    std::erase_if(running_, [](Running& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
      work();
      done->store(true);
    });
    running_.push_back(Running{std::move(thread), std::move(done)});
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Running> running_;
};

// Runs `work` on a thread of its own.
void run_apart(std::function<void()> work) {
  static ApartThreads threads;
  threads.run(std::move(work));
}

std::shared_ptr<const Image> refused(Refusal refusal) {
  auto image = std::make_shared<Image>();
  image->refusal = refusal;
  return image;
}

// The top-level window (a child of the root) that holds `window`, and
// whether every ancestor on the way contains the window's frame.
struct Ancestry {
  xcb_window_t top = XCB_WINDOW_NONE;
  bool clipped = false;
};

std::optional<Ancestry> ancestry(const Connection& x, xcb_window_t window, const Geometry& own) {
  Ancestry out;
  xcb_window_t current = window;
  xcb_window_t parent = own.parent;
  // A window tree is shallow; the bound only guards against a server that
  // changes it under us.
  for (int depth = 0; depth < 64; ++depth) {
    if (parent == x.root() || parent == XCB_WINDOW_NONE) {
      out.top = current;
      return out;
    }
    const auto g = geometry(x, parent);
    if (!g) return std::nullopt;
    if (!inside(g->frame, own.frame)) out.clipped = true;
    current = parent;
    parent = g->parent;
  }
  return std::nullopt;
}

// Whether any viewable window stacked above `top` overlaps `frame`.
bool covered(const Connection& x, xcb_window_t top, const Rect& frame) {
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
  if (!tree) return true;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Children come bottom to top.
  int at = 0;
  while (at < count && children[at] != top) ++at;
  if (at == count) return true;
  std::vector<xcb_window_t> above(children + at + 1, children + count);
  std::vector<xcb_get_window_attributes_cookie_t> attributes;
  std::vector<xcb_get_geometry_cookie_t> geometries;
  for (xcb_window_t w : above) {
    attributes.push_back(xcb_get_window_attributes(x.get(), w));
    geometries.push_back(xcb_get_geometry(x.get(), w));
  }
  bool hit = false;
  for (std::size_t i = 0; i < above.size(); ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(x.get(), attributes[i], nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.get(), geometries[i], nullptr));
    if (hit || !a || !g) continue;
    if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      continue;
    }
    const double b = g->border_width;
    const Rect outer{static_cast<double>(g->x), static_cast<double>(g->y), g->width + 2 * b,
                     g->height + 2 * b};
    hit = intersects(outer, frame);
  }
  return hit;
}

std::shared_ptr<const Image> image_from(const Connection& x, xcb_get_image_reply_t* reply,
                                        std::uint32_t width, std::uint32_t height,
                                        xcb_visualid_t visual) {
  const auto layout = layout_of(x, reply->depth, visual ? visual : reply->visual);
  if (!layout) return nullptr;
  const std::span<const std::uint8_t> data(
      xcb_get_image_data(reply), static_cast<std::size_t>(xcb_get_image_data_length(reply)));
  auto rgba = to_rgba(data, width, height, *layout);
  if (!rgba) return nullptr;
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->rgba = std::move(*rgba);
  return image;
}

// A compositing manager keeps every top-level window's image off screen.
bool composited(const Connection& x) {
  const xcb_atom_t selection = x.atom("_NET_WM_CM_S" + std::to_string(x.screen_number()));
  if (selection == XCB_ATOM_NONE) return false;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(x.get(), xcb_get_selection_owner(x.get(), selection), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return false;
  Reply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
      x.get(), xcb_composite_query_version(x.get(), 0, 2), nullptr));
  return version && (version->major_version > 0 || version->minor_version >= 2);
}

// The window's pixels from the off-screen image of its top-level window.
std::shared_ptr<const Image> from_composite(const Connection& x, xcb_window_t window,
                                            xcb_window_t top, const Geometry& own) {
  const auto top_geometry = geometry(x, top);
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), top), nullptr));
  if (!top_geometry || !attributes) return nullptr;
  const xcb_pixmap_t pixmap = xcb_generate_id(x.get());
  xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(x.get(), top, pixmap);
  if (xcb_generic_error_t* error = xcb_request_check(x.get(), named)) {
    // Not redirected after all.
    std::free(error);
    return nullptr;
  }
  // The pixmap holds the top-level window with its border.
  const auto dx = static_cast<std::int16_t>(own.frame.x - top_geometry->outer.x);
  const auto dy = static_cast<std::int16_t>(own.frame.y - top_geometry->outer.y);
  const auto w = static_cast<std::uint16_t>(own.frame.width);
  const auto h = static_cast<std::uint16_t>(own.frame.height);
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      x.get(), xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, dx, dy, w, h, ~0u),
      nullptr));
  xcb_free_pixmap(x.get(), pixmap);
  xcb_flush(x.get());
  (void)window;
  if (!reply) return nullptr;
  return image_from(x, reply.get(), w, h, attributes->visual);
}

std::shared_ptr<const Image> window_image(const Connection& x, xcb_window_t window) {
  const auto own = geometry(x, window);
  if (!own) return refused(Refusal::Gone);
  if (own->frame.width < 1 || own->frame.height < 1 || own->frame.width > 65535 ||
      own->frame.height > 65535) {
    return nullptr;
  }
  const auto family = ancestry(x, window, *own);
  if (!family) return refused(Refusal::Gone);
  // Unmapped since the window list was read: it shows nothing any more.
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    return refused(Refusal::Gone);
  }

  if (composited(x)) {
    if (auto image = from_composite(x, window, family->top, *own)) return image;
  }

  // Without an off-screen image the server gives what the screen shows,
  // which for a covered part is the window on top of it.
  const Rect screen{0, 0, static_cast<double>(x.screen().width_in_pixels),
                    static_cast<double>(x.screen().height_in_pixels)};
  if (family->clipped || !inside(screen, own->frame) || covered(x, family->top, own->frame)) {
    return refused(Refusal::Obscured);
  }
  const auto w = static_cast<std::uint16_t>(own->frame.width);
  const auto h = static_cast<std::uint16_t>(own->frame.height);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      x.get(), xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, w, h, ~0u), &error));
  if (!reply) {
    const bool gone =
        error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE);
    std::free(error);
    // A BadMatch: the window was unmapped meanwhile, or moved under
    // another window or off the screen.
    if (gone || !geometry(x, window)) return refused(Refusal::Gone);
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
        x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) return refused(Refusal::Gone);
    return refused(Refusal::Obscured);
  }
  return image_from(x, reply.get(), w, h, 0);
}

std::shared_ptr<const Image> display_image(const Connection& x, const ContentFilter& filter,
                                           const StreamConfiguration& configuration) {
  // The source rectangle is display-relative; the root holds every display.
  const Rect source = configuration.source_rect.value_or(
      Rect{0, 0, filter.display.frame.width, filter.display.frame.height});
  const double left = filter.display.frame.x + source.x;
  const double top = filter.display.frame.y + source.y;
  if (left < -32768 || top < -32768 || left > 32767 || top > 32767 || source.width < 1 ||
      source.height < 1 || source.width > 65535 || source.height > 65535) {
    return nullptr;
  }
  const auto w = static_cast<std::uint16_t>(source.width);
  const auto h = static_cast<std::uint16_t>(source.height);
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      x.get(),
      xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<std::int16_t>(left),
                    static_cast<std::int16_t>(top), w, h, ~0u),
      nullptr));
  if (!reply) return nullptr;
  auto image = image_from(x, reply.get(), w, h, x.screen().root_visual);
  if (!image) return nullptr;
  // The screen is opaque, whatever a window's own alpha says.
  auto opaque = std::make_shared<Image>(*image);
  for (std::size_t i = 3; i < opaque->rgba.size(); i += 4) opaque->rgba[i] = 255;
  return opaque;
}

struct WindowFacts {
  xcb_window_t id = 0;
  std::optional<Geometry> geometry;
  bool viewable = false;
  bool input_output = false;
  bool iconic = false;
  std::int32_t pid = 0;
};

WindowFacts facts_of(const Connection& x, xcb_window_t window, xcb_atom_t pid_atom,
                     xcb_atom_t wm_state, xcb_atom_t net_wm_state, xcb_atom_t hidden) {
  WindowFacts f;
  f.id = window;
  Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
      x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
  if (!a) return f;
  f.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
  f.input_output = a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
  f.geometry = geometry(x, window);
  const auto pid = card32_property(x, window, pid_atom, XCB_ATOM_CARDINAL);
  if (!pid.empty() && pid[0] <= 0x7FFFFFFF) f.pid = static_cast<std::int32_t>(pid[0]);
  const auto state = card32_property(x, window, wm_state, wm_state);
  const auto net_state = card32_property(x, window, net_wm_state, XCB_ATOM_ATOM);
  f.iconic =
      (!state.empty() && state[0] == kIconicState) ||
      (hidden != XCB_ATOM_NONE &&
       std::find(net_state.begin(), net_state.end(), hidden) != net_state.end() && !f.viewable);
  return f;
}

std::shared_ptr<const ShareableContent> read_content() {
  Connection x;
  if (!x.ok()) return nullptr;
  const xcb_atom_t client_list = x.atom("_NET_CLIENT_LIST");
  const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
  const xcb_atom_t wm_state = x.atom("WM_STATE");
  const xcb_atom_t net_wm_state = x.atom("_NET_WM_STATE");
  const xcb_atom_t hidden = x.atom("_NET_WM_STATE_HIDDEN");

  std::vector<xcb_window_t> candidates;
  std::unordered_set<xcb_window_t> seen;
  for (std::uint32_t w : card32_property(x, x.root(), client_list, XCB_ATOM_WINDOW)) {
    if (seen.insert(w).second) candidates.push_back(w);
  }
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
  if (!tree) return nullptr;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i) {
    if (seen.insert(children[i]).second) candidates.push_back(children[i]);
  }

  auto content = std::make_shared<ShareableContent>();
  for (xcb_window_t w : candidates) {
    const WindowFacts f = facts_of(x, w, pid_atom, wm_state, net_wm_state, hidden);
    if (!f.geometry || !f.input_output) continue;
    // An unmapped window that is not iconified shows nothing anywhere.
    if (!f.viewable && !f.iconic) continue;
    ContentWindow window;
    window.window_id = w;
    window.owner_pid = f.pid;
    window.frame = f.geometry->frame;
    window.filter_scale = 1.0;
    window.minimized = f.iconic;
    content->windows.push_back(window);
  }

  for (const auto& monitor : display::X11Displays().monitors()) {
    content->displays.push_back(ContentDisplay{
        Rect{monitor.rect.x, monitor.rect.y, monitor.rect.width, monitor.rect.height}, 1.0});
  }
  if (content->displays.empty()) {
    content->displays.push_back(
        ContentDisplay{Rect{0, 0, static_cast<double>(x.screen().width_in_pixels),
                            static_cast<double>(x.screen().height_in_pixels)},
                       1.0});
  }
  return content;
}

}  // namespace

void shareable_content(ContentHandler handler) {
  run_apart([handler = std::move(handler)] {
    std::shared_ptr<const ShareableContent> content;
    try {
      content = read_content();
    } catch (...) {
      content = nullptr;
    }
    handler(std::move(content));
  });
}

void capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                   ImageHandler handler) {
  run_apart([filter, configuration, handler = std::move(handler)] {
    std::shared_ptr<const Image> image;
    try {
      Connection x;
      if (x.ok()) {
        image = filter.whole_display ? display_image(x, filter, configuration)
                                     : window_image(x, filter.window.window_id);
      }
    } catch (...) {
      image = nullptr;
    }
    handler(std::move(image));
  });
}

std::vector<WindowInfo> window_info(std::uint32_t options, std::uint32_t window_id) {
  (void)options;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::vector<WindowInfo> result;
  };
  auto shared = std::make_shared<Shared>();
  run_apart([shared, window_id] {
    std::vector<WindowInfo> result;
    try {
      Connection x;
      if (x.ok()) {
        const WindowFacts f = facts_of(x, window_id, x.atom("_NET_WM_PID"), x.atom("WM_STATE"),
                                       x.atom("_NET_WM_STATE"), x.atom("_NET_WM_STATE_HIDDEN"));
        if (f.geometry) result.push_back(WindowInfo{window_id, f.pid, f.geometry->frame});
      }
    } catch (...) {
      result.clear();
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done = true;
    }
    shared->done_changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->done_changed.wait_for(lock, kListWait, [&] { return shared->done; })) return {};
  return shared->result;
}

std::optional<std::vector<std::uint8_t>> to_rgba(std::span<const std::uint8_t> data,
                                                 std::uint32_t width, std::uint32_t height,
                                                 const PixelLayout& layout) {
  const unsigned bpp = layout.bits_per_pixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return std::nullopt;
  const unsigned pad = layout.scanline_pad ? layout.scanline_pad : 8;
  if (pad % 8 != 0) return std::nullopt;
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bpp + pad - 1) / pad * pad / 8;
  if (height > 0 &&
      stride * (height - 1) + (static_cast<std::uint64_t>(width) * bpp + 7) / 8 > data.size()) {
    return std::nullopt;
  }
  const std::uint32_t depth_mask = layout.depth >= 32 ? 0xFFFFFFFFu : ((1u << layout.depth) - 1u);
  const std::uint32_t alpha_mask =
      layout.depth == 32 ? depth_mask & ~(layout.red_mask | layout.green_mask | layout.blue_mask)
                         : 0;
  auto channel = [](std::uint32_t pixel, std::uint32_t mask) -> std::uint8_t {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint32_t value = (pixel & mask) >> shift;
    if (bits == 8) return static_cast<std::uint8_t>(value);
    const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) * 255 + max / 2) / max);
  };
  const unsigned bytes_per_pixel = bpp / 8;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data.data() + stride * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes_per_pixel;
      std::uint32_t pixel = 0;
      for (unsigned k = 0; k < bytes_per_pixel; ++k) {
        const unsigned byte = layout.msb_first ? k : bytes_per_pixel - 1 - k;
        pixel = (pixel << 8) | p[byte];
      }
      std::uint8_t* o = out.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      o[0] = channel(pixel, layout.red_mask);
      o[1] = channel(pixel, layout.green_mask);
      o[2] = channel(pixel, layout.blue_mask);
      o[3] = alpha_mask ? channel(pixel, alpha_mask) : 255;
    }
  }
  return out;
}

void XCapture::shareable_content(ContentHandler handler) {
  x_capture::shareable_content(std::move(handler));
}

void XCapture::capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                             ImageHandler handler) {
  x_capture::capture_image(filter, configuration, std::move(handler));
}

std::vector<WindowInfo> XCapture::window_info(std::uint32_t options, std::uint32_t window_id) {
  return x_capture::window_info(options, window_id);
}

}  // namespace linux_host::screen_capture::x_capture
