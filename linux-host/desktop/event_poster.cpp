#include "linux-host/desktop/event_poster.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "linux-host/desktop/desktop_probe.hpp"
#include "linux-host/facilities/wayland/mutter_poster.hpp"
#include "linux-host/facilities/wayland/wlr_poster.hpp"
#include "linux-host/facilities/x11/xtest_poster.hpp"

namespace linux_host::input {

int wheel_steps(std::int32_t amount, int per_step) {
  const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(amount));
  std::int64_t steps = (magnitude + per_step / 2) / per_step;
  if (steps < 1) steps = 1;
  if (steps > 10) steps = 10;
  return static_cast<int>(steps);
}

namespace {

std::mutex g_poster_mutex;
std::shared_ptr<EventPoster> g_poster;

}  // namespace

std::shared_ptr<wayland::CompositorPoster> compositor_poster() {
  static std::mutex mutex;
  static std::shared_ptr<wayland::CompositorPoster> poster;
  static bool chosen = false;
  std::lock_guard lock(mutex);
  if (!chosen) {
    chosen = true;
    switch (session_facts::wayland_backend()) {
      case wayland::Backend::mutter:
        poster = std::make_shared<wayland::MutterPoster>();
        break;
      case wayland::Backend::wlroots:
        poster = std::make_shared<wayland::WlrootsPoster>();
        break;
      case wayland::Backend::none:
        break;
    }
  }
  return poster;
}

std::shared_ptr<EventPoster> system_poster() {
  std::lock_guard lock(g_poster_mutex);
  if (!g_poster) {
    // A Wayland desktop's input goes to its compositor's backend.
    if (auto compositor = compositor_poster()) {
      g_poster = std::move(compositor);
    } else {
      g_poster = std::make_shared<XTestPoster>();
    }
  }
  return g_poster;
}

#ifdef PELM_TEST_HOOKS
void set_system_poster_for_tests(std::shared_ptr<EventPoster> poster) {
  std::lock_guard lock(g_poster_mutex);
  g_poster = std::move(poster);
}
#endif

}  // namespace linux_host::input
