#include "linux-host/facilities/wayland/mutter_poster.hpp"

#include "linux-host/facilities/wayland/backend_probe.hpp"

namespace linux_host::wayland {

namespace {

// How long a reading of the seat's keymap may take; how long mutter gets
// to give its seat the keyboard after the first key, and how often it is
// looked for meanwhile; and how long the applications get after that to
// take the keyboard the seat announced to them.
constexpr KeyboardAppears kMutterKeyboard{
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(20),
    std::chrono::milliseconds(100)};

}  // namespace

MutterPoster::MutterPoster() : SessionPoster(Habits{kPressGap, true}) {}

bool MutterPoster::hold() {
  std::lock_guard lock(hold_mutex_);
  if (held_ && !held_->lost()) return true;
  held_.reset();
  auto session = MutterSession::acquire();
  if (!session) return false;
  held_ = std::move(*session);
  return true;
}

std::string MutterPoster::seat_keymap_now() {
  if (keymap_of_ == call_.get()) return keymap_;
  keymap_.clear();
  const std::string socket = own_endpoints().wayland_socket;
  if (socket.empty()) return keymap_;
  // No seat keyboard yet: mutter makes the session's keyboard device with
  // its first key, and the seat announces the keyboard when the device is
  // there, a while later.
  keymap_ = seat_keymap_made(socket, kMutterKeyboard);
  keymap_of_ = call_.get();
  return keymap_;
}

void MutterPoster::prepare_keyboard() { seat_keymap_now(); }

const KeyboardLayout* MutterPoster::layout() {
  if (const KeyboardLayout* known = known_layout(call_.get())) return known;
  return read_layout(call_.get(), seat_keymap_now());
}

}  // namespace linux_host::wayland
