#include "linux-host/facilities/wayland/wlr_poster.hpp"

namespace linux_host::wayland {

WlrootsPoster::WlrootsPoster() : CompositorPoster(Habits{}) {}

bool WlrootsPoster::available() {
  auto s = WlrSession::shared();
  return s && s->has_pointer() && s->has_keyboard();
}

bool WlrootsPoster::hold() { return WlrSession::shared() != nullptr; }

const void* WlrootsPoster::acquire() {
  call_ = WlrSession::shared();
  return call_.get();
}

void WlrootsPoster::release() { call_.reset(); }

bool WlrootsPoster::motion(double x, double y) { return call_->pointer_motion(x, y); }

bool WlrootsPoster::button(std::int32_t evdev_button, bool down) {
  return call_->pointer_button(static_cast<std::uint32_t>(evdev_button), down);
}

bool WlrootsPoster::wheel(std::uint32_t axis, std::int32_t steps) {
  return call_->pointer_axis_discrete(axis, steps);
}

bool WlrootsPoster::key(std::uint32_t evdev_key, bool down) {
  return call_->keyboard_key(evdev_key, down);
}

const KeyboardLayout* WlrootsPoster::layout() { return call_->layout(); }

}  // namespace linux_host::wayland
