#include "linux-host/facilities/kwin/kwin_poster.hpp"

#include <thread>

#include "linux-host/facilities/wayland/evdev_keys.hpp"
#include "linux-host/facilities/wayland/keyboard_layout.hpp"
#include "linux-host/facilities/wayland/wayland_socket.hpp"

namespace linux_host::kwin {

namespace {

constexpr std::chrono::milliseconds kKeymapTimeout{1000};
// How long KWin gets to give its seat a keyboard after our first key.
constexpr std::chrono::milliseconds kKeyboardAppears{150};

}  // namespace

// A press right behind the motion that brings the pointer onto a surface
// is lost on KWin as on mutter; so is the first key after the focus moved.
KwinPoster::KwinPoster() : CompositorPoster(Habits{std::chrono::milliseconds(30), true}) {}

KwinPoster::~KwinPoster() = default;

bool KwinPoster::available() { return KwinSession::shared() != nullptr; }

bool KwinPoster::hold() { return KwinSession::shared() != nullptr; }

const void* KwinPoster::acquire() {
  call_ = KwinSession::shared();
  return call_.get();
}

void KwinPoster::release() { call_.reset(); }

bool KwinPoster::motion(double x, double y) { return call_->pointer_motion(x, y); }

bool KwinPoster::button(std::int32_t evdev_button, bool down) {
  return call_->pointer_button(static_cast<std::uint32_t>(evdev_button), down);
}

bool KwinPoster::wheel(std::uint32_t axis, std::int32_t steps) {
  return call_->pointer_axis_discrete(axis, steps);
}

bool KwinPoster::key(std::uint32_t evdev_key, bool down) {
  return call_->keyboard_key(evdev_key, down);
}

const wayland::KeyboardLayout* KwinPoster::layout() {
  // Read again for each session: the person may have changed the layout
  // in between.
  if (layout_of_ == call_.get() && layout_) return layout_.get();
  std::string text = wayland::seat_keymap_at(call_->socket_path(), kKeymapTimeout);
  if (text.empty()) {
    // A seat without a keyboard device gets one with our first key.
    key(wayland::kEvdevLeftShift, true);
    key(wayland::kEvdevLeftShift, false);
    std::this_thread::sleep_for(kKeyboardAppears);
    text = wayland::seat_keymap_at(call_->socket_path(), kKeymapTimeout);
  }
  layout_ = text.empty() ? nullptr : wayland::KeyboardLayout::from_keymap(text);
  layout_of_ = layout_ ? call_.get() : nullptr;
  return layout_.get();
}

}  // namespace linux_host::kwin
