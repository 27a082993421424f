#include "linux-host/desktop/screen_capture.hpp"

#include <mutex>
#include <utility>

#include "pelm-base/src/invariant/mutex.hpp"

// What the screen-capture calls share whoever serves them: the element
// bridge, the windows of no known place noted so far, the content filters
// and the fixture's pattern (whether the desktop has such windows at all is
// held in unplaced_windows.cpp). The calls themselves, which read the capture the
// chooser picks, are in linux-host/session/screen_capture_calls.cpp.
namespace linux_host::screen_capture {
namespace {

#ifdef PELM_TEST_HOOKS
class FixtureBridge final : public ElementBridge {
 public:
  std::int32_t window_id(const void* element, std::uint32_t* out) override {
    const auto* e = static_cast<const FixtureElement*>(element);
    if (!e) return kAxInvalidElement;
    if (e->window_id_error != kAxSuccess) return e->window_id_error;
    *out = e->window_id;
    return kAxSuccess;
  }
  std::int32_t pid(const void* element, std::int32_t* out) override {
    const auto* e = static_cast<const FixtureElement*>(element);
    if (!e) return kAxInvalidElement;
    if (e->pid_error != kAxSuccess) return e->pid_error;
    *out = e->pid;
    return kAxSuccess;
  }
  std::int32_t minimized(const void* element, MinimizedRead* out) override {
    const auto* e = static_cast<const FixtureElement*>(element);
    if (!e) return kAxInvalidElement;
    if (e->minimized == MinimizedRead::Unreadable) return kAxNoValue;
    *out = e->minimized;
    return kAxSuccess;
  }
  std::int32_t role(const void* element) override {
    const auto* e = static_cast<const FixtureElement*>(element);
    if (!e) return kAxInvalidElement;
    return e->role_error;
  }
};

#endif

struct Bridged {
  std::mutex mutex;
#ifdef PELM_TEST_HOOKS
  std::shared_ptr<ElementBridge> bridge = std::make_shared<FixtureBridge>();
#else
  std::shared_ptr<ElementBridge> bridge;
#endif
};

Bridged& bridged() {
  static Bridged instance;
  return instance;
}

std::shared_ptr<ElementBridge> bridge() {
  std::lock_guard lock(bridged().mutex);
  return bridged().bridge;
}

std::int32_t window_id_call(const void* element, std::uint32_t* window_id) {
  const auto b = bridge();
  if (!b) return kAxFailure;
  return b->window_id(element, window_id);
}

pelm_base::Mutex g_unplaced_mutex;
std::vector<ContentWindow> g_unplaced PELM_GUARDED_BY(g_unplaced_mutex);

}  // namespace

void set_element_bridge(std::shared_ptr<ElementBridge> b) {
  std::lock_guard lock(bridged().mutex);
#ifdef PELM_TEST_HOOKS
  if (!b) b = std::make_shared<FixtureBridge>();
#endif
  bridged().bridge = std::move(b);
}

bool has_element_bridge() { return bridge() != nullptr; }

WindowIdFunction bridge_window_id_function() { return &window_id_call; }

std::int32_t element_pid(const void* element, std::int32_t* pid) {
  const auto b = bridge();
  return b ? b->pid(element, pid) : kAxFailure;
}

std::int32_t copy_minimized(const void* element, MinimizedRead* value) {
  const auto b = bridge();
  return b ? b->minimized(element, value) : kAxFailure;
}

std::int32_t copy_role(const void* element) {
  const auto b = bridge();
  return b ? b->role(element) : kAxFailure;
}

void note_unplaced_window(std::uint32_t window_id, std::int32_t owner_pid) {
  pelm_base::MutexLock lock(g_unplaced_mutex);
  for (const auto& w : g_unplaced) {
    if (w.window_id == window_id && w.owner_pid == owner_pid) return;
  }
  // A handful is all a session names; the oldest go first.
  if (g_unplaced.size() >= 256) g_unplaced.erase(g_unplaced.begin());
  g_unplaced.push_back(ContentWindow{window_id, owner_pid, Rect{}, 1.0, std::nullopt, false});
}

std::vector<ContentWindow> noted_unplaced_windows() {
  pelm_base::MutexLock lock(g_unplaced_mutex);
  return g_unplaced;
}

double ContentFilter::point_pixel_scale() const {
  return whole_display ? display.scale : window.filter_scale;
}

Rect ContentFilter::content_rect() const {
  if (whole_display) return Rect{0, 0, display.frame.width, display.frame.height};
  if (window.content_rect) return *window.content_rect;
  return Rect{0, 0, window.frame.width, window.frame.height};
}

ContentFilter display_filter(const ContentDisplay& display) {
  ContentFilter f;
  f.whole_display = true;
  f.display = display;
  return f;
}

ContentFilter window_filter(const ContentWindow& window) {
  ContentFilter f;
  f.window = window;
  return f;
}

#ifdef PELM_TEST_HOOKS
std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = (x * 7) & 0xFF;
  const std::uint32_t g = (y * 13) & 0xFF;
  const std::uint32_t b = (x + y) & 0xFF;
  return (r << 24) | (g << 16) | (b << 8) | 0xFF;
}
#endif

}  // namespace linux_host::screen_capture
