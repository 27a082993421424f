#include "pelm-platform/src/input/mac/inject.hpp"

#include <array>
#include <cmath>
#include <mutex>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/facilities/logind/session_lock.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-platform/src/mac/permissions.hpp"
#include "pelm-platform/src/mac/session_context.hpp"

namespace pelm_platform::input::mac {

namespace {

constexpr std::string_view kTarget = "pelm_platform::input::mac";
namespace ev = linux_host::input;
using Clock = std::chrono::steady_clock;

bool at_login_window() { return pelm_platform::mac::imp::launch_context().login_window; }
bool trusted() { return pelm_platform::mac::imp::input_injection_allowed(); }

// Per platform button number (left 0, right 1, middle 2).
struct ClickRecord {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<Clock::time_point> released;
  std::int64_t release_count = 0;
  std::int64_t press_count = 0;
};

std::mutex g_click_mutex;
std::array<ClickRecord, 3> g_clicks;
std::function<Clock::time_point()> g_clock;

Clock::time_point now() {
  std::function<Clock::time_point()> clock;
  {
    std::lock_guard lock(g_click_mutex);
    clock = g_clock;
  }
  return clock ? clock() : Clock::now();
}

int button_number(PointerButton b) {
  switch (b) {
    case PointerButton::Left:
      return 0;
    case PointerButton::Right:
      return 1;
    case PointerButton::Middle:
      return 2;
  }
  return 0;
}

int event_type(PointerButton b, bool down) {
  switch (b) {
    case PointerButton::Left:
      return down ? ev::kLeftMouseDown : ev::kLeftMouseUp;
    case PointerButton::Right:
      return down ? ev::kRightMouseDown : ev::kRightMouseUp;
    case PointerButton::Middle:
      return down ? ev::kOtherMouseDown : ev::kOtherMouseUp;
  }
  return ev::kLeftMouseDown;
}

}  // namespace

std::optional<std::uint16_t> key_code_for(std::uint32_t vk, std::uint32_t flags) {
  static constexpr std::uint16_t kDigits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  static constexpr std::uint16_t kLetters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                               45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
  static constexpr std::uint16_t kKeypad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
  static constexpr std::uint16_t kF1To12[] = {122, 120, 99,  118, 96,  97,
                                              98,  100, 101, 109, 103, 111};
  static constexpr std::uint16_t kF13To20[] = {105, 107, 113, 106, 64, 79, 80, 90};
  if (vk >= 48 && vk <= 57) return kDigits[vk - 48];
  if (vk >= 65 && vk <= 90) return kLetters[vk - 65];
  if (vk >= 96 && vk <= 105) return kKeypad[vk - 96];
  if (vk >= 112 && vk <= 123) return kF1To12[vk - 112];
  if (vk >= 124 && vk <= 131) return kF13To20[vk - 124];
  switch (vk) {
    case 8:
      return 51;
    case 9:
      return 48;
    case 13:
      return (flags & 16) != 0 ? 76 : 36;
    case 16:
    case 160:
      return 56;
    case 161:
      return 60;
    case 17:
    case 162:
      return 59;
    case 163:
      return 62;
    case 18:
    case 164:
      return 58;
    case 165:
      return 61;
    case 20:
      return 57;
    case 27:
      return 53;
    case 32:
      return 49;
    case 33:
      return 116;
    case 34:
      return 121;
    case 35:
      return 119;
    case 36:
      return 115;
    case 37:
      return 123;
    case 38:
      return 126;
    case 39:
      return 124;
    case 40:
      return 125;
    case 45:
      return 114;
    case 46:
      return 117;
    case 91:
    case 92:
      return 55;
    case 106:
      return 67;
    case 107:
      return 69;
    case 109:
      return 78;
    case 110:
      return 65;
    case 111:
      return 75;
    case 144:
      return 71;
    case 186:
      return 41;
    case 187:
      return 24;
    case 188:
      return 43;
    case 189:
      return 27;
    case 190:
      return 47;
    case 191:
      return 44;
    case 192:
      return 50;
    case 219:
      return 33;
    case 220:
      return 42;
    case 221:
      return 30;
    case 222:
      return 39;
    default:
      return std::nullopt;
  }
}

bool post_mouse_event(int type, std::int32_t x, std::int32_t y, int button,
                      std::int64_t click_count) {
  return ev::system_poster()->post_mouse(type, x, y, button, click_count > 0 ? click_count : 0);
}

bool post_login_window_mouse(std::int32_t x, std::int32_t y, std::uint32_t mask) {
  const std::int32_t rc = ev::system_poster()->post_legacy_mouse(x, y, (mask & 1) != 0,
                                                                 (mask & 2) != 0, (mask & 4) != 0);
  if (rc != 0) {
    PELM_INFO(kTarget, "macOS LoginWindow mouse injection failed", {"cg_error", rc});
    return false;
  }
  return true;
}

bool inject_keyboard_key(std::uint32_t vk, std::uint32_t flags, bool down) {
  const auto code = key_code_for(vk, flags);
  if (!code) return false;
  if (at_login_window()) {
    const std::int32_t rc = ev::system_poster()->post_legacy_key(*code, down);
    if (rc != 0) {
      PELM_INFO(kTarget, "macOS LoginWindow keyboard injection failed", {"cg_error", rc});
      return false;
    }
    return true;
  }
  if (!trusted()) return false;
  return ev::system_poster()->post_key(*code, down, static_cast<std::uint64_t>(flags & 15) << 17);
}

bool inject_pointer_button(std::int32_t x, std::int32_t y, PointerButton button, bool down,
                           std::uint32_t mask) {
  if (at_login_window()) return post_login_window_mouse(x, y, mask);
  if (!trusted()) return false;
  const int number = button_number(button);
  const Clock::time_point t = now();
  std::int64_t count = 1;
  {
    std::lock_guard lock(g_click_mutex);
    ClickRecord& r = g_clicks[static_cast<std::size_t>(number)];
    if (down) {
      count = 1;
      if (r.released) {
        const bool recent = t < *r.released || t - *r.released <= std::chrono::milliseconds(500);
        const std::int64_t dx = static_cast<std::int64_t>(x) - r.x;
        const std::int64_t dy = static_cast<std::int64_t>(y) - r.y;
        if (recent && dx * dx + dy * dy <= 16)
          count = std::min<std::int64_t>(r.release_count + 1, 3);
      }
      r.press_count = count;
    } else {
      count = r.press_count;
      r.release_count = count;
      r.x = x;
      r.y = y;
      r.released = t;
    }
  }
  return post_mouse_event(event_type(button, down), x, y, number, count);
}

bool inject_pointer_wheel(std::int32_t x, std::int32_t y, double delta) {
  double rounded = std::isfinite(delta) ? std::round(-delta) : 0.0;
  if (rounded == 0.0) return true;
  rounded = std::clamp(rounded, -12000.0, 12000.0);
  const auto v = static_cast<std::int32_t>(rounded);
  if (at_login_window()) {
    std::int32_t lines = 0;
    if (v > -40 && v < 40) {
      lines = v < 0 ? -1 : 1;
    } else {
      lines = std::clamp(v / 40, -10, 10);
    }
    const std::int32_t rc = ev::system_poster()->post_legacy_scroll(lines);
    if (rc != 0) {
      PELM_INFO(kTarget, "macOS LoginWindow wheel injection failed", {"cg_error", rc});
      return false;
    }
    return true;
  }
  if (!trusted()) return false;
  auto poster = ev::system_poster();
  poster->post_mouse(ev::kMouseMoved, x, y, 0, 0);
  return poster->post_scroll_pixels(v);
}

bool lock_session() {
  if (at_login_window()) return false;
  // The platform's lock is logind's, for the session this process runs in: a
  // lock-screen shortcut would be the desktop's to interpret, if at all.
  auto locked = linux_host::session_lock::lock_own_session();
  if (!locked) {
    PELM_WARN(kTarget, "session lock through logind failed", {"error", locked.error().text});
    return false;
  }
  return true;
}

#ifdef PELM_TEST_HOOKS
void set_clock_for_tests(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(g_click_mutex);
  g_clock = std::move(clock);
}

void reset_click_state_for_tests() {
  std::lock_guard lock(g_click_mutex);
  g_clicks = {};
}
#endif

}  // namespace pelm_platform::input::mac
