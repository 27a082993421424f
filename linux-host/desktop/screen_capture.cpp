#include "linux-host/desktop/screen_capture.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "linux-host/desktop/permissions.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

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

struct State {
  std::mutex mutex;
#ifdef PELM_TEST_HOOKS
  std::condition_variable held_changed;
  // Whether calls answer from the fixture rather than the X server.
  bool fixture_set = false;
  Fixture fixture;
  std::shared_ptr<ElementBridge> bridge = std::make_shared<FixtureBridge>();
  std::deque<std::function<void()>> held;
  std::optional<StreamConfiguration> last_configuration;
  std::size_t screenshots = 0;
#else
  std::shared_ptr<ElementBridge> bridge;
#endif
};

State& state() {
  static State instance;
  return instance;
}

std::shared_ptr<ElementBridge> bridge() {
  std::lock_guard lock(state().mutex);
  return state().bridge;
}

#ifdef PELM_TEST_HOOKS
bool from_fixture() {
  std::lock_guard lock(state().mutex);
  return state().fixture_set;
}
#endif

std::int32_t window_id_call(const void* element, std::uint32_t* window_id) {
  const auto b = bridge();
  if (!b) return kAxFailure;
  return b->window_id(element, window_id);
}

#ifdef PELM_TEST_HOOKS

// Raises the platform's exception when the fixture names this call.
void maybe_throw(const Fixture& f, Call call) {
  if (f.throw_at == call) throw PlatformException("platform exception raised by the fixture");
}

std::shared_ptr<const ShareableContent> current_content() {
  std::lock_guard lock(state().mutex);
  if (!state().fixture.content) return nullptr;
  return std::make_shared<const ShareableContent>(*state().fixture.content);
}

std::shared_ptr<const Image> current_image(const StreamConfiguration& configuration) {
  std::lock_guard lock(state().mutex);
  const Fixture& f = state().fixture;
  if (!f.deliver_image) return nullptr;
  auto image = std::make_shared<Image>();
  image->width = f.image_size ? f.image_size->first : configuration.width;
  image->height = f.image_size ? f.image_size->second : configuration.height;
  image->rgba = f.image_rgba;
  return image;
}

void hold(std::function<void()> answer) {
  {
    std::lock_guard lock(state().mutex);
    state().held.push_back(std::move(answer));
  }
  state().held_changed.notify_all();
}

#endif

}  // namespace

void set_element_bridge(std::shared_ptr<ElementBridge> b) {
  std::lock_guard lock(state().mutex);
#ifdef PELM_TEST_HOOKS
  if (!b) b = std::make_shared<FixtureBridge>();
#endif
  state().bridge = std::move(b);
}

WindowIdFunction lookup_window_id_function() {
  std::lock_guard lock(state().mutex);
#ifdef PELM_TEST_HOOKS
  if (state().fixture_set) {
    maybe_throw(state().fixture, Call::Lookup);
    return state().fixture.window_id_function ? &window_id_call : nullptr;
  }
#endif
  return state().bridge ? &window_id_call : nullptr;
}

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

#ifdef PELM_TEST_HOOKS
void set_fixture(Fixture fixture) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state().mutex);
    state().fixture_set = true;
    state().fixture = std::move(fixture);
    dropped.swap(state().held);
    state().last_configuration.reset();
    state().screenshots = 0;
  }
  // Dropped unanswered, outside the lock: their captures have given up.
}

void update_fixture(const std::function<void(Fixture&)>& change) {
  std::lock_guard lock(state().mutex);
  change(state().fixture);
}

void reset() {
  set_fixture(Fixture{});
  set_element_bridge(nullptr);
}

void use_x_server() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(state().mutex);
  state().fixture_set = false;
  dropped.swap(state().held);
}
#endif

bool preflight_screen_capture_access() {
#ifdef PELM_TEST_HOOKS
  {
    std::lock_guard lock(state().mutex);
    if (state().fixture_set) {
      maybe_throw(state().fixture, Call::Preflight);
      return state().fixture.screen_capture_access;
    }
  }
#endif
  return session_facts::system_permissions()->screen_capture_granted();
}

namespace {

pelm_base::Mutex g_unplaced_mutex;
std::vector<ContentWindow> g_unplaced PELM_GUARDED_BY(g_unplaced_mutex);

}  // namespace

bool unplaced_windows() { return system_capture().unplaced_windows; }

void note_unplaced_window(std::uint32_t window_id, std::int32_t owner_pid) {
  pelm_base::MutexLock lock(g_unplaced_mutex);
  for (const auto& w : g_unplaced) {
    if (w.window_id == window_id && w.owner_pid == owner_pid) return;
  }
  // A handful is all a session names; the oldest go first.
  if (g_unplaced.size() >= 256) g_unplaced.erase(g_unplaced.begin());
  g_unplaced.push_back(ContentWindow{window_id, owner_pid, Rect{}, 1.0, std::nullopt, false});
}

void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler handler) {
#ifdef PELM_TEST_HOOKS
  if (from_fixture()) {
    Delivery delivery;
    {
      std::lock_guard lock(state().mutex);
      maybe_throw(state().fixture, Call::ShareableContent);
      delivery = state().fixture.content_delivery;
    }
    if (delivery == Delivery::Held) {
      hold([handler = std::move(handler)] { handler(current_content()); });
      return;
    }
    handler(current_content());
    return;
  }
#endif
  (void)exclude_desktop_windows;
  (void)on_screen_windows_only;
  const SessionCapture& capture = system_capture();
  if (capture.unplaced_windows) {
    // Beside what an X server (Xwayland) shows, the windows whose place the
    // compositor keeps to itself.
    capture.windows->shareable_content(
        [handler = std::move(handler)](std::shared_ptr<const ShareableContent> x) {
          auto content = std::make_shared<ShareableContent>(x ? *x : ShareableContent{});
          {
            pelm_base::MutexLock lock(g_unplaced_mutex);
            content->windows.insert(content->windows.end(), g_unplaced.begin(), g_unplaced.end());
          }
          handler(std::move(content));
        });
    return;
  }
  capture.windows->shareable_content(std::move(handler));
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

void capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                   ImageHandler handler) {
#ifdef PELM_TEST_HOOKS
  if (from_fixture()) {
    Delivery delivery;
    std::function<void()> on_screenshot;
    {
      std::lock_guard lock(state().mutex);
      maybe_throw(state().fixture, Call::Screenshot);
      state().last_configuration = configuration;
      ++state().screenshots;
      delivery = state().fixture.image_delivery;
      on_screenshot = state().fixture.on_screenshot;
    }
    if (on_screenshot) on_screenshot();
    if (delivery == Delivery::Held) {
      hold(
          [handler = std::move(handler), configuration] { handler(current_image(configuration)); });
      return;
    }
    handler(current_image(configuration));
    return;
  }
#endif
  system_capture().windows->capture_image(filter, configuration, std::move(handler));
}

#ifdef PELM_TEST_HOOKS
std::optional<StreamConfiguration> last_configuration() {
  std::lock_guard lock(state().mutex);
  return state().last_configuration;
}

std::size_t screenshots_asked() {
  std::lock_guard lock(state().mutex);
  return state().screenshots;
}
#endif

std::vector<WindowInfo> copy_window_info(std::uint32_t options, std::uint32_t window_id) {
#ifdef PELM_TEST_HOOKS
  {
    std::lock_guard lock(state().mutex);
    if (state().fixture_set) {
      const Fixture& f = state().fixture;
      maybe_throw(f, Call::WindowList);
      if (f.window_list) return *f.window_list;
      std::vector<WindowInfo> out;
      if (!f.content) return out;
      for (const ContentWindow& w : f.content->windows) {
        if ((options & kWindowListIncludingWindow) && w.window_id != window_id) continue;
        out.push_back(WindowInfo{w.window_id, w.owner_pid, w.frame});
      }
      return out;
    }
  }
#endif
  return system_capture().windows->window_info(options, window_id);
}

bool draw_image(const Image& image, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& out) {
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
#ifdef PELM_TEST_HOOKS
  if (from_fixture()) {
    {
      std::lock_guard lock(state().mutex);
      maybe_throw(state().fixture, Call::Draw);
      if (state().fixture.bitmap_fails) return false;
    }
    if (image.rgba.empty()) {
      out.resize(bytes);
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint32_t p = pattern_pixel(x, y);
          std::uint8_t* at = out.data() + (static_cast<std::size_t>(y) * width + x) * 4;
          at[0] = static_cast<std::uint8_t>(p >> 24);
          at[1] = static_cast<std::uint8_t>(p >> 16);
          at[2] = static_cast<std::uint8_t>(p >> 8);
          at[3] = static_cast<std::uint8_t>(p);
        }
      }
      return true;
    }
  }
#endif
  // The server's pixels were already read as premultiplied RGBA.
  if (image.width != width || image.height != height || image.rgba.size() != bytes) return false;
  out = image.rgba;
  return true;
}

#ifdef PELM_TEST_HOOKS
bool deliver_held(std::chrono::milliseconds wait) {
  std::function<void()> answer;
  {
    std::unique_lock lock(state().mutex);
    if (!state().held_changed.wait_for(lock, wait, [] { return !state().held.empty(); })) {
      return false;
    }
    answer = std::move(state().held.front());
    state().held.pop_front();
  }
  answer();
  return true;
}

std::size_t held_handlers() {
  std::lock_guard lock(state().mutex);
  return state().held.size();
}

std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = (x * 7) & 0xFF;
  const std::uint32_t g = (y * 13) & 0xFF;
  const std::uint32_t b = (x + y) & 0xFF;
  return (r << 24) | (g << 16) | (b << 8) | 0xFF;
}
#endif

}  // namespace linux_host::screen_capture
