#include "linux-host/facilities/wayland/mutter_poster.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "linux-host/facilities/wayland/evdev_keys.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"

namespace linux_host::wayland {

namespace {

using input::kErrorFailure;

// The monitor under the point, else the first.
const MonitorStream* stream_at(const std::vector<MonitorStream>& streams, double x, double y) {
  for (const auto& s : streams) {
    if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) return &s;
  }
  return streams.empty() ? nullptr : &streams.front();
}

bool is_down(int type) {
  return type == input::kLeftMouseDown || type == input::kRightMouseDown ||
         type == input::kOtherMouseDown;
}

bool is_up(int type) {
  return type == input::kLeftMouseUp || type == input::kRightMouseUp ||
         type == input::kOtherMouseUp;
}

}  // namespace

bool MutterPoster::available() { return MutterSession::live() != nullptr; }

void MutterPoster::follow(const MutterSession& session) {
  // A new session knows nothing of what was sent to the one before.
  if (session_seen_ == &session) return;
  session_seen_ = &session;
  moved_ = false;
  key_focus_settled_ = false;
  keys_down_.clear();
  legacy_buttons_[0] = legacy_buttons_[1] = legacy_buttons_[2] = false;
}

bool MutterPoster::move(MutterSession& session, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const auto streams = session.streams();
  const MonitorStream* s = stream_at(streams, x, y);
  if (s == nullptr) return false;
  // The stream's own pixels; a point off every monitor is kept to the edge
  // (of a monitor whose size is known).
  double lx = std::max(x - s->x, 0.0);
  double ly = std::max(y - s->y, 0.0);
  if (s->width > 0) lx = std::min(lx, s->width - 1.0);
  if (s->height > 0) ly = std::min(ly, s->height - 1.0);
  if (!session.pointer_motion(*s, lx, ly)) return false;
  moved_ = true;
  last_x_ = x;
  last_y_ = y;
  last_motion_ = std::chrono::steady_clock::now();
  return true;
}

bool MutterPoster::button(MutterSession& session, int platform_button, bool down) {
  const auto code = evdev_button_for(platform_button);
  if (!code) return false;
  if (down) {
    // The press lands only once mutter has the pointer on the surface.
    const auto since = std::chrono::steady_clock::now() - last_motion_;
    if (since < kPressGap) std::this_thread::sleep_for(kPressGap - since);
    key_focus_settled_ = false;
  }
  return session.pointer_button(*code, down);
}

bool MutterPoster::post_mouse(int type, double x, double y, int button_number, std::int64_t) {
  auto session = MutterSession::live();
  if (!session) return false;
  std::lock_guard lock(mutex_);
  follow(*session);
  bool ok = true;
  // Every motion is sent, also to where the pointer is: one that a busy
  // compositor dropped (a surface it has not mapped yet) is made good by the
  // next. A release moves the pointer only when it went elsewhere.
  if (!is_up(type) || !moved_ || x != last_x_ || y != last_y_) ok = move(*session, x, y);
  if (is_down(type)) ok = button(*session, button_number, true) && ok;
  if (is_up(type)) ok = button(*session, button_number, false) && ok;
  return ok;
}

bool MutterPoster::scroll(MutterSession& session, std::int32_t amount, int per_step) {
  if (amount == 0) return true;
  // The platform's positive amounts scroll up; the compositor's positive
  // steps go down.
  const int steps = input::wheel_steps(amount, per_step);
  return session.pointer_axis_discrete(0, amount > 0 ? -steps : steps);
}

bool MutterPoster::post_scroll_pixels(std::int32_t amount) {
  auto session = MutterSession::live();
  if (!session) return false;
  std::lock_guard lock(mutex_);
  return scroll(*session, amount, 40);
}

bool MutterPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t) {
  const auto key = evdev_key_for_key_code(key_code);
  if (!key) return false;
  auto session = MutterSession::live();
  if (!session) return false;
  std::lock_guard lock(mutex_);
  follow(*session);
  bool ok = true;
  if (down && !key_focus_settled_) {
    // A tap of a modifier that is not held takes the key the focus change
    // would swallow.
    const std::uint32_t tap = keys_down_.contains(kEvdevLeftShift) || *key == kEvdevLeftShift
                                  ? kEvdevLeftCtrl
                                  : kEvdevLeftShift;
    if (!keys_down_.contains(tap) && tap != *key) {
      ok = session->keyboard_keycode(tap, true) && session->keyboard_keycode(tap, false);
      std::this_thread::sleep_for(kFocusGap);
    }
    key_focus_settled_ = true;
  }
  ok = session->keyboard_keycode(*key, down) && ok;
  if (down) {
    keys_down_.insert(*key);
  } else {
    keys_down_.erase(*key);
  }
  return ok;
}

std::int32_t MutterPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                             bool middle) {
  auto session = MutterSession::live();
  if (!session) return kErrorFailure;
  std::lock_guard lock(mutex_);
  follow(*session);
  bool ok = true;
  if (!moved_ || x != last_x_ || y != last_y_) ok = move(*session, x, y);
  // The call gives the state of every button: press or release what differs.
  const bool wanted[3] = {left, right, middle};
  for (int b = 0; b < 3; ++b) {
    if (wanted[b] != legacy_buttons_[b]) {
      ok = button(*session, b, wanted[b]) && ok;
      legacy_buttons_[b] = wanted[b];
    }
  }
  return ok ? 0 : kErrorFailure;
}

std::int32_t MutterPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return post_key(key_code, down, 0) ? 0 : kErrorFailure;
}

std::int32_t MutterPoster::post_legacy_scroll(std::int32_t lines) {
  auto session = MutterSession::live();
  if (!session) return kErrorFailure;
  std::lock_guard lock(mutex_);
  return scroll(*session, lines, 1) ? 0 : kErrorFailure;
}

}  // namespace linux_host::wayland
