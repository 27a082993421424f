#include "linux-host/facilities/kwin/kwin_poster.hpp"

namespace linux_host::kwin {

namespace {

// A seat without a keyboard device gets one with our first key; KWin gets
// this long to give it.
constexpr wayland::KeyboardAppears kKwinKeyboard{
    std::chrono::milliseconds(1000), std::chrono::milliseconds(150), std::chrono::milliseconds(150),
    std::chrono::milliseconds(0)};

}  // namespace

// A press right behind the motion that brings the pointer onto a surface
// is lost on KWin as on mutter; so is the first key after the focus moved.
KwinPoster::KwinPoster() : SessionPoster(Habits{std::chrono::milliseconds(30), true}) {}

const wayland::KeyboardLayout* KwinPoster::layout() {
  if (const wayland::KeyboardLayout* known = known_layout(call_.get())) return known;
  return read_layout(call_.get(), seat_keymap_made(call_->socket_path(), kKwinKeyboard));
}

}  // namespace linux_host::kwin
