#include "linux-host/desktop/event_poster.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "linux-host/desktop/desktop_probe.hpp"
#include "linux-host/facilities/wayland/mutter_poster.hpp"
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

std::shared_ptr<EventPoster> system_poster() {
  std::lock_guard lock(g_poster_mutex);
  if (!g_poster) {
    // A Wayland desktop's input goes to its compositor's backend (a
    // wlroots compositor's poster belongs beside mutter's here).
    if (session_facts::wayland_backend() == wayland::Backend::mutter) {
      g_poster = std::make_shared<wayland::MutterPoster>();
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
