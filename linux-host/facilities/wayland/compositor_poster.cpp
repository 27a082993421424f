#include "linux-host/facilities/wayland/compositor_poster.hpp"

#include <cmath>
#include <thread>
#include <vector>

#include "linux-host/facilities/wayland/evdev_keys.hpp"
#include "linux-host/facilities/wayland/keyboard_layout.hpp"
#include "linux-host/facilities/wayland/wayland_socket.hpp"

namespace linux_host::wayland {

namespace {

using input::kErrorFailure;

bool is_down(int type) {
  return type == input::kLeftMouseDown || type == input::kRightMouseDown ||
         type == input::kOtherMouseDown;
}

bool is_up(int type) {
  return type == input::kLeftMouseUp || type == input::kRightMouseUp ||
         type == input::kOtherMouseUp;
}

// The modifiers that the platform's event flags name: the evdev keys that
// hold each, the first of them the one pressed for it.
struct FlagModifier {
  std::uint64_t flag;
  std::uint32_t keys[2];
};
constexpr FlagModifier kFlagModifiers[] = {
    {0x20000, {kEvdevLeftShift, kEvdevRightShift}},
    {0x40000, {kEvdevLeftCtrl, kEvdevRightCtrl}},
    {0x80000, {kEvdevLeftAlt, kEvdevRightAlt}},
    {0x100000, {kEvdevLeftMeta, kEvdevRightMeta}},
};

bool is_flag_modifier(std::uint32_t evdev) {
  for (const FlagModifier& m : kFlagModifiers) {
    if (evdev == m.keys[0] || evdev == m.keys[1]) return true;
  }
  return false;
}

}  // namespace

// One call: the poster's lock and the backend's session, both let go at
// its end.
class CompositorPoster::Call {
 public:
  explicit Call(CompositorPoster& p) : p_(p), lock_(p.mutex_) {
    session_ = p_.acquire();
    if (session_ != nullptr) p_.follow(session_);
  }
  ~Call() { p_.release(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  explicit operator bool() const { return session_ != nullptr; }

 private:
  CompositorPoster& p_;
  std::lock_guard<std::mutex> lock_;
  const void* session_ = nullptr;
};

CompositorPoster::CompositorPoster(Habits habits) : habits_(habits) {}

CompositorPoster::~CompositorPoster() = default;

void CompositorPoster::follow(const void* session) {
  // A new session knows nothing of what was sent to the one before.
  if (session_seen_ == session) return;
  session_seen_ = session;
  moved_ = false;
  keyboard_prepared_ = false;
  key_focus_settled_ = false;
  keys_down_.clear();
  legacy_buttons_[0] = legacy_buttons_[1] = legacy_buttons_[2] = false;
}

bool CompositorPoster::move(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  if (!motion(x, y)) return false;
  moved_ = true;
  last_x_ = x;
  last_y_ = y;
  last_motion_ = std::chrono::steady_clock::now();
  return true;
}

bool CompositorPoster::press(int platform_button, bool down) {
  const auto code = evdev_button_for(platform_button);
  if (!code) return false;
  if (down) {
    // The press lands only once the compositor has the pointer on the
    // surface.
    const auto since = std::chrono::steady_clock::now() - last_motion_;
    if (since < habits_.press_gap) std::this_thread::sleep_for(habits_.press_gap - since);
    key_focus_settled_ = false;
  }
  return button(*code, down);
}

bool CompositorPoster::post_mouse(int type, double x, double y, int button_number, std::int64_t) {
  Call call(*this);
  if (!call) return false;
  bool ok = true;
  // Every motion is sent, also to where the pointer is: one that a busy
  // compositor dropped (a surface it has not mapped yet) is made good by the
  // next. A release moves the pointer only when it went elsewhere.
  if (!is_up(type) || !moved_ || x != last_x_ || y != last_y_) ok = move(x, y);
  if (is_down(type)) ok = press(button_number, true) && ok;
  if (is_up(type)) ok = press(button_number, false) && ok;
  return ok;
}

bool CompositorPoster::post_scroll_pixels(std::int32_t amount) {
  Call call(*this);
  if (!call) return false;
  if (amount == 0) return true;
  // The platform's positive amounts scroll up; the compositor's positive
  // steps go down.
  const int steps = input::wheel_steps(amount, 40);
  return wheel(0, amount > 0 ? -steps : steps);
}

bool CompositorPoster::post_wheel_steps(std::int32_t vertical, std::int32_t horizontal) {
  Call call(*this);
  if (!call) return false;
  bool ok = true;
  if (vertical != 0) ok = wheel(0, -vertical) && ok;
  if (horizontal != 0) ok = wheel(1, -horizontal) && ok;
  return ok;
}

void CompositorPoster::settle_focus(std::uint32_t next_key) {
  if (!keyboard_prepared_) {
    prepare_keyboard();
    keyboard_prepared_ = true;
  }
  if (!habits_.settle_focus || key_focus_settled_) return;
  // A tap of a modifier that is not held takes the key the focus change
  // would swallow.
  const std::uint32_t tap = keys_down_.contains(kEvdevLeftShift) || next_key == kEvdevLeftShift
                                ? kEvdevLeftCtrl
                                : kEvdevLeftShift;
  if (!keys_down_.contains(tap) && tap != next_key) {
    key(tap, true);
    key(tap, false);
    std::this_thread::sleep_for(kFocusGap);
  }
  key_focus_settled_ = true;
}

bool CompositorPoster::key_down_up(std::uint32_t evdev, bool down) {
  if (down) settle_focus(evdev);
  const bool ok = key(evdev, down);
  if (down) {
    keys_down_.insert(evdev);
  } else {
    keys_down_.erase(evdev);
  }
  return ok;
}

std::vector<std::uint32_t> CompositorPoster::press_flags_locked(std::uint64_t flags) {
  std::vector<std::uint32_t> pressed;
  for (const FlagModifier& m : kFlagModifiers) {
    if ((flags & m.flag) == 0 || keys_down_.contains(m.keys[0]) || keys_down_.contains(m.keys[1])) {
      continue;
    }
    if (key_down_up(m.keys[0], true)) pressed.push_back(m.keys[0]);
  }
  return pressed;
}

void CompositorPoster::release_locked(const std::vector<std::uint32_t>& pressed) {
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) key_down_up(*it, false);
}

std::vector<std::uint32_t> CompositorPoster::press_flag_modifiers(std::uint64_t flags) {
  Call call(*this);
  if (!call) return {};
  return press_flags_locked(flags);
}

void CompositorPoster::release_modifiers(const std::vector<std::uint32_t>& pressed) {
  Call call(*this);
  if (call) release_locked(pressed);
}

bool CompositorPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
  const auto evdev = evdev_key_for_key_code(key_code);
  if (!evdev) return false;
  Call call(*this);
  if (!call) return false;
  // The press carries the flags' modifiers: those not held go down just
  // around it. (A release needs none, and a modifier's own key gives its
  // flag itself.)
  const auto extra =
      down && !is_flag_modifier(*evdev) ? press_flags_locked(flags) : std::vector<std::uint32_t>{};
  const bool ok = key_down_up(*evdev, down);
  release_locked(extra);
  return ok;
}

std::optional<char32_t> CompositorPoster::untypable(std::u32string_view text) {
  Call call(*this);
  if (!call) return text.empty() ? std::nullopt : std::optional<char32_t>(text.front());
  const KeyboardLayout* l = layout();
  if (l == nullptr) return text.empty() ? std::nullopt : std::optional<char32_t>(text.front());
  return l->untypable(text);
}

bool CompositorPoster::type_text(std::u32string_view text) {
  Call call(*this);
  if (!call) return false;
  const KeyboardLayout* l = layout();
  if (l == nullptr || l->untypable(text)) return false;
  bool ok = true;
  for (char32_t c : text) {
    const auto stroke = l->stroke_for(c);
    // The modifiers of the character's level that are not held already.
    std::vector<std::uint32_t> pressed;
    for (const std::uint32_t m : stroke->modifier_keys) {
      if (keys_down_.contains(m)) continue;
      ok = key_down_up(m, true) && ok;
      pressed.push_back(m);
    }
    ok = key_down_up(stroke->evdev, true) && ok;
    ok = key_down_up(stroke->evdev, false) && ok;
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) ok = key_down_up(*it, false) && ok;
  }
  return ok;
}

std::optional<std::pair<double, double>> CompositorPoster::pointer_location() {
  std::lock_guard lock(mutex_);
  if (!moved_) return std::nullopt;
  return std::make_pair(last_x_, last_y_);
}

bool CompositorPoster::key_held(std::uint16_t key_code) {
  const auto evdev = evdev_key_for_key_code(key_code);
  std::lock_guard lock(mutex_);
  return evdev && keys_down_.contains(*evdev);
}

std::int32_t CompositorPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                                 bool middle) {
  Call call(*this);
  if (!call) return kErrorFailure;
  bool ok = true;
  if (!moved_ || x != last_x_ || y != last_y_) ok = move(x, y);
  // The call gives the state of every button: press or release what differs.
  const bool wanted[3] = {left, right, middle};
  for (int b = 0; b < 3; ++b) {
    if (wanted[b] != legacy_buttons_[b]) {
      ok = press(b, wanted[b]) && ok;
      legacy_buttons_[b] = wanted[b];
    }
  }
  return ok ? 0 : kErrorFailure;
}

std::int32_t CompositorPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return post_key(key_code, down, 0) ? 0 : kErrorFailure;
}

std::int32_t CompositorPoster::post_legacy_scroll(std::int32_t lines) {
  Call call(*this);
  if (!call) return kErrorFailure;
  if (lines == 0) return 0;
  const int steps = input::wheel_steps(lines, 1);
  return wheel(0, lines > 0 ? -steps : steps) ? 0 : kErrorFailure;
}

const KeyboardLayout* CompositorPoster::known_layout(const void* session) const {
  return layout_of_ == session ? layout_.get() : nullptr;
}

const KeyboardLayout* CompositorPoster::read_layout(const void* session,
                                                    const std::string& keymap) {
  layout_ = keymap.empty() ? nullptr : KeyboardLayout::from_keymap(keymap);
  layout_of_ = layout_ ? session : nullptr;
  return layout_.get();
}

std::string CompositorPoster::seat_keymap_made(const std::string& socket,
                                               const KeyboardAppears& wait) {
  std::string keymap = seat_keymap_at(socket, wait.timeout);
  if (!keymap.empty()) return keymap;
  key(kEvdevLeftShift, true);
  key(kEvdevLeftShift, false);
  const auto until = std::chrono::steady_clock::now() + wait.appears;
  while (keymap.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(wait.look);
    keymap = seat_keymap_at(socket, wait.timeout);
  }
  if (!keymap.empty() && wait.settle.count() > 0) std::this_thread::sleep_for(wait.settle);
  return keymap;
}

}  // namespace linux_host::wayland
