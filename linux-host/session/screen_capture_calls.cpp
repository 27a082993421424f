// The screen-capture calls over the capture the chooser picks for this
// desktop (chooser.cpp), and the fixture they answer from in the tests'
// build. The calls are declared with the capture's interface
// (desktop/screen_capture.hpp); they stand here, above the facilities, as
// they read the one the chooser picked.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "linux-host/desktop/permissions.hpp"
#include "linux-host/desktop/screen_capture.hpp"

namespace linux_host::screen_capture {
namespace {

#ifdef PELM_TEST_HOOKS
// The fixture the calls answer from in the tests' build.
struct State {
  std::mutex mutex;
  std::condition_variable held_changed;
  // Whether calls answer from the fixture rather than the X server.
  bool fixture_set = false;
  Fixture fixture;
  std::deque<std::function<void()>> held;
  std::optional<StreamConfiguration> last_configuration;
  std::size_t screenshots = 0;
};

State& state() {
  static State instance;
  return instance;
}

bool from_fixture() {
  std::lock_guard lock(state().mutex);
  return state().fixture_set;
}
#endif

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

WindowIdFunction lookup_window_id_function() {
#ifdef PELM_TEST_HOOKS
  {
    std::lock_guard lock(state().mutex);
    if (state().fixture_set) {
      maybe_throw(state().fixture, Call::Lookup);
      return state().fixture.window_id_function ? bridge_window_id_function() : nullptr;
    }
  }
#endif
  return has_element_bridge() ? bridge_window_id_function() : nullptr;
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
          const auto unplaced = noted_unplaced_windows();
          content->windows.insert(content->windows.end(), unplaced.begin(), unplaced.end());
          handler(std::move(content));
        });
    return;
  }
  capture.windows->shareable_content(std::move(handler));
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
#endif

}  // namespace linux_host::screen_capture
