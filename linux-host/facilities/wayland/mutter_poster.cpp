#include "linux-host/facilities/wayland/mutter_poster.hpp"

#include <algorithm>
#include <thread>

#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/facilities/wayland/evdev_keys.hpp"
#include "linux-host/facilities/wayland/keyboard_layout.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "linux-host/facilities/wayland/wayland_socket.hpp"

namespace linux_host::wayland {

namespace {

// How long a reading of the seat's keymap may take; how long mutter gets
// to give its seat the keyboard after the first key, and how often it is
// looked for meanwhile; and how long the applications get after that to
// take the keyboard the seat announced to them.
constexpr std::chrono::milliseconds kKeymapTimeout{1000};
constexpr std::chrono::milliseconds kKeyboardAppears{2000};
constexpr std::chrono::milliseconds kKeyboardLook{20};
constexpr std::chrono::milliseconds kClientsTakeKeyboard{100};

// The monitor under the point, else the first.
const MonitorStream* stream_at(const std::vector<MonitorStream>& streams, double x, double y) {
  for (const auto& s : streams) {
    if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) return &s;
  }
  return streams.empty() ? nullptr : &streams.front();
}

}  // namespace

MutterPoster::MutterPoster() : CompositorPoster(Habits{kPressGap, true}) {}
MutterPoster::~MutterPoster() = default;

bool MutterPoster::available() { return MutterSession::live() != nullptr; }

bool MutterPoster::hold() {
  std::lock_guard lock(hold_mutex_);
  if (held_ && !held_->lost()) return true;
  held_.reset();
  auto session = MutterSession::acquire();
  if (!session) return false;
  held_ = std::move(*session);
  return true;
}

const void* MutterPoster::acquire() {
  call_ = MutterSession::live();
  return call_.get();
}

void MutterPoster::release() { call_.reset(); }

bool MutterPoster::motion(double x, double y) {
  const auto streams = call_->streams();
  const MonitorStream* s = stream_at(streams, x, y);
  if (s == nullptr) return false;
  // The point on the monitor, in logical units; a point off every monitor
  // is kept to the edge (of a monitor whose size is known).
  double lx = std::max(x - s->x, 0.0);
  double ly = std::max(y - s->y, 0.0);
  if (s->width > 0) lx = std::min(lx, s->width - 1.0);
  if (s->height > 0) ly = std::min(ly, s->height - 1.0);
  // mutter takes the stream's own pixels, which it divides by the scale.
  return call_->pointer_motion(*s, lx * s->scale, ly * s->scale);
}

bool MutterPoster::button(std::int32_t evdev_button, bool down) {
  return call_->pointer_button(evdev_button, down);
}

bool MutterPoster::wheel(std::uint32_t axis, std::int32_t steps) {
  return call_->pointer_axis_discrete(axis, steps);
}

bool MutterPoster::key(std::uint32_t evdev_key, bool down) {
  return call_->keyboard_keycode(evdev_key, down);
}

std::string MutterPoster::seat_keymap_now() {
  if (keymap_of_ == call_.get()) return keymap_;
  keymap_.clear();
  const std::string socket = own_endpoints().wayland_socket;
  if (socket.empty()) return keymap_;
  keymap_ = seat_keymap_at(socket, kKeymapTimeout);
  if (keymap_.empty()) {
    // No seat keyboard yet: mutter makes the session's keyboard device with
    // its first key, and the seat announces the keyboard when the device is
    // there, a while later. Keys sent before an application took that
    // keyboard never reach it: wait until the seat has it.
    key(kEvdevLeftShift, true);
    key(kEvdevLeftShift, false);
    const auto until = std::chrono::steady_clock::now() + kKeyboardAppears;
    while (keymap_.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kKeyboardLook);
      keymap_ = seat_keymap_at(socket, kKeymapTimeout);
    }
    if (!keymap_.empty()) std::this_thread::sleep_for(kClientsTakeKeyboard);
  }
  keymap_of_ = call_.get();
  return keymap_;
}

void MutterPoster::prepare_keyboard() { seat_keymap_now(); }

const KeyboardLayout* MutterPoster::layout() {
  // Read again for each session: the person may have changed the layout
  // in between.
  if (layout_of_ == call_.get() && layout_) return layout_.get();
  const std::string text = seat_keymap_now();
  layout_ = text.empty() ? nullptr : KeyboardLayout::from_keymap(text);
  layout_of_ = layout_ ? call_.get() : nullptr;
  return layout_.get();
}

}  // namespace linux_host::wayland
