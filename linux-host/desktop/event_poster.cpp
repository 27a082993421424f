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

bool RecordingPoster::record(Posted p) {
  std::lock_guard lock(mutex_);
  if (outcome_ && !outcome_(p)) return false;
  posted_.push_back(std::move(p));
  return true;
}

bool RecordingPoster::post_mouse(int type, double x, double y, int button,
                                 std::int64_t click_count) {
  return record(Posted{.kind = Posted::Kind::Mouse,
                       .type = type,
                       .x = x,
                       .y = y,
                       .button = button,
                       .click_count = click_count});
}

bool RecordingPoster::post_scroll_pixels(std::int32_t amount) {
  return record(Posted{.kind = Posted::Kind::Scroll, .amount = amount});
}

bool RecordingPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
  return record(
      Posted{.kind = Posted::Kind::Key, .key_code = key_code, .down = down, .flags = flags});
}

std::int32_t RecordingPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                                bool middle) {
  return record(Posted{.kind = Posted::Kind::LegacyMouse,
                       .x = x,
                       .y = y,
                       .left = left,
                       .right = right,
                       .middle = middle})
             ? 0
             : kErrorFailure;
}

std::int32_t RecordingPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return record(Posted{.kind = Posted::Kind::LegacyKey, .key_code = key_code, .down = down})
             ? 0
             : kErrorFailure;
}

std::int32_t RecordingPoster::post_legacy_scroll(std::int32_t lines) {
  return record(Posted{.kind = Posted::Kind::LegacyScroll, .amount = lines}) ? 0 : kErrorFailure;
}

void RecordingPoster::set_outcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
}

std::vector<Posted> RecordingPoster::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(posted_, {});
}

std::vector<Posted> RecordingPoster::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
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
