#include "linux-host/desktop/event_poster.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "linux-host/facilities/x11/xtest_poster.hpp"

namespace linux_host::input {

namespace {

std::mutex g_poster_mutex;
std::shared_ptr<EventPoster> g_poster;

}  // namespace

std::shared_ptr<EventPoster> system_poster() {
  std::lock_guard lock(g_poster_mutex);
  if (!g_poster) g_poster = std::make_shared<XTestPoster>();
  return g_poster;
}

#ifdef PELM_TEST_HOOKS
void set_system_poster_for_tests(std::shared_ptr<EventPoster> poster) {
  std::lock_guard lock(g_poster_mutex);
  g_poster = std::move(poster);
}
#endif

}  // namespace linux_host::input
