#include "linux-host/facilities/wayland/wlr_poster.hpp"

namespace linux_host::wayland {

WlrootsPoster::WlrootsPoster() : SessionPoster(Habits{}) {}

bool WlrootsPoster::available() {
  auto s = WlrSession::shared();
  return s && s->has_pointer() && s->has_keyboard();
}

const KeyboardLayout* WlrootsPoster::layout() { return call_->layout(); }

}  // namespace linux_host::wayland
