#include "pelm-agent/src/session/input_state.hpp"

#include <cmath>

#include "linux-host/desktop/event_poster.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-platform/src/mac/permissions.hpp"
#include "pelm-platform/src/mac/session_context.hpp"

namespace pelm_agent::session {

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";
namespace inject = pelm_platform::input::mac;
namespace ev = linux_host::input;

double clamp_unit(double v) {
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

struct ButtonBit {
  std::uint32_t bit;
  inject::PointerButton button;
};
constexpr ButtonBit kButtons[] = {
    {1, inject::PointerButton::Left},
    {2, inject::PointerButton::Right},
    {4, inject::PointerButton::Middle},
};

}  // namespace

std::pair<std::int32_t, std::int32_t> map_to_rect(double x, double y, const DisplayRect& rect) {
  if (rect.width < 1 || rect.height < 1) return {rect.x, rect.y};
  const double cx = clamp_unit(x);
  const double cy = clamp_unit(y);
  return {static_cast<std::int32_t>(rect.x + std::lround(cx * (rect.width - 1))),
          static_cast<std::int32_t>(rect.y + std::lround(cy * (rect.height - 1)))};
}

InputState::InputState(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {}

void InputState::pointer_control(const pelm_core::arc::PointerControl& m, const DisplayRect& rect) {
  last_x_ = m.x;
  last_y_ = m.y;
  const auto [px, py] = map_to_rect(m.x, m.y, rect);
  bool ok = true;
  // The move, typed by the buttons held before this message.
  if (pelm_platform::mac::imp::launch_context().login_window) {
    ok = inject::post_login_window_mouse(px, py, buttons_) && ok;
  } else if (!pelm_platform::mac::imp::input_injection_allowed()) {
    ok = false;
  } else if ((buttons_ & 1) != 0) {
    ok = inject::post_mouse_event(ev::kLeftMouseDragged, px, py, 0, 0) && ok;
  } else if ((buttons_ & 2) != 0) {
    ok = inject::post_mouse_event(ev::kRightMouseDragged, px, py, 1, 0) && ok;
  } else if ((buttons_ & 4) != 0) {
    ok = inject::post_mouse_event(ev::kOtherMouseDragged, px, py, 2, 0) && ok;
  } else {
    ok = inject::post_mouse_event(ev::kMouseMoved, px, py, 0, 0) && ok;
  }
  if (m.wheel != 0.0) ok = inject::inject_pointer_wheel(px, py, m.wheel) && ok;
  for (const ButtonBit& b : kButtons) {
    const bool want = (m.buttons & b.bit) != 0;
    const bool held = (buttons_ & b.bit) != 0;
    if (want == held) continue;
    const std::uint32_t mask = want ? (buttons_ | b.bit) : (buttons_ & ~b.bit);
    if (inject::inject_pointer_button(px, py, b.button, want, mask)) {
      buttons_ = mask;
    } else {
      ok = false;
    }
  }
  if (!ok) PELM_INFO(kTarget, "pointer control inject failed");
}

void InputState::keyboard_control(const pelm_core::arc::KeyboardControl& m) {
  if (m.virtual_key >= 256) {
    PELM_INFO(kTarget, "keyboard control ignored: virtual_key is outside tracked range",
              {"virtual_key", m.virtual_key});
    return;
  }
  const bool down = m.down != 0;
  const bool pressed = pressed_[m.virtual_key];
  if (!down && !pressed) return;
  if (down && pressed && m.repeat == 0) return;
  if (!inject::inject_keyboard_key(m.virtual_key, m.flags, down)) {
    PELM_INFO(kTarget, "keyboard control inject failed", {"virtual_key", m.virtual_key},
              {"down", m.down});
    return;
  }
  if (down && !pressed) press_records_[m.virtual_key] = m;
  pressed_[m.virtual_key] = down;
}

bool InputState::release_injected_input(const std::optional<DisplayRect>& rect) {
  bool all = true;
  if (rect && buttons_ != 0) {
    const auto [px, py] = map_to_rect(last_x_, last_y_, *rect);
    for (const ButtonBit& b : kButtons) {
      if ((buttons_ & b.bit) == 0) continue;
      if (inject::inject_pointer_button(px, py, b.button, false, buttons_ & ~b.bit)) {
        buttons_ &= ~b.bit;
      } else {
        all = false;
      }
    }
  }
  for (std::uint32_t vk = 0; vk < 256; ++vk) {
    if (!pressed_[vk]) continue;
    const auto& record = press_records_[vk];
    if (inject::inject_keyboard_key(record.virtual_key, record.flags, false)) {
      pressed_[vk] = false;
    } else {
      all = false;
    }
  }
  if (!all || buttons_ != 0) return false;
  for (bool p : pressed_) {
    if (p) return false;
  }
  return true;
}

void InputState::lock_session(std::string_view attempt_id, const std::optional<DisplayRect>& rect) {
  if (!release_injected_input(rect)) {
    PELM_INFO(kTarget, "lock session refused: injected input release failed",
              {"attempt", attempt_id});
    return;
  }
  if (!inject::lock_session()) PELM_INFO(kTarget, "lock session failed", {"attempt", attempt_id});
}

void InputState::secure_attention(std::string_view attempt_id,
                                  const std::optional<DisplayRect>& rect) {
  const Clock::time_point t = now();
  if (last_secure_attention_ &&
      (t < *last_secure_attention_ || t - *last_secure_attention_ < std::chrono::seconds(2))) {
    PELM_INFO(kTarget, "secure attention refused: rate limited", {"attempt", attempt_id});
    return;
  }
  if (!release_injected_input(rect)) {
    PELM_INFO(kTarget, "secure attention refused: injected input release failed",
              {"attempt", attempt_id});
    return;
  }
  last_secure_attention_ = t;
  PELM_INFO(kTarget, "secure attention not supported on this platform", {"attempt", attempt_id});
}

}  // namespace pelm_agent::session
