#include "linux-host/facilities/x11/xtest_poster.hpp"

#include <X11/Xlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "linux-host/facilities/x11/xtest.hpp"

namespace linux_host::input {

namespace {

namespace xtest = x11::xtest;

int to_pixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(v));
}

}  // namespace

struct XTestPoster::State {
  explicit State(std::string name) : device(std::move(name)) {}
  std::mutex mutex;
  xtest::Device device;

  // The connection when it has XTest; the caller holds the mutex.
  Display* display() { return device.display(); }

  bool move(Display* dpy, double px, double py) {
    return xtest::motion(dpy, to_pixel(px), to_pixel(py));
  }

  bool button(Display* dpy, unsigned x_button, bool down) {
    return xtest::button(dpy, x_button, down);
  }

  // A round trip, so that the server has the events when the call returns.
  bool flush(Display* dpy, bool ok) {
    XSync(dpy, False);
    return ok;
  }
};

XTestPoster::XTestPoster() : XTestPoster(std::string()) {}
XTestPoster::XTestPoster(std::string display_name)
    : state_(std::make_unique<State>(std::move(display_name))) {}
XTestPoster::~XTestPoster() = default;

bool XTestPoster::available() {
  std::lock_guard lock(state_->mutex);
  return state_->display() != nullptr;
}

bool XTestPoster::post_mouse(int type, double x, double y, int button, std::int64_t) {
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return false;
  bool ok = state_->move(dpy, x, y);
  switch (type) {
    case kLeftMouseDown:
    case kRightMouseDown:
    case kOtherMouseDown:
      ok = state_->button(dpy, xtest::button_for(button), true) && ok;
      break;
    case kLeftMouseUp:
    case kRightMouseUp:
    case kOtherMouseUp:
      ok = state_->button(dpy, xtest::button_for(button), false) && ok;
      break;
    default:
      break;
  }
  return state_->flush(dpy, ok);
}

bool XTestPoster::post_scroll_pixels(std::int32_t amount) {
  if (amount == 0) return true;
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return false;
  const unsigned b = amount > 0 ? 4 : 5;
  bool ok = true;
  for (int i = wheel_steps(amount, 40); i > 0; --i) {
    ok = state_->button(dpy, b, true) && state_->button(dpy, b, false) && ok;
  }
  return state_->flush(dpy, ok);
}

bool XTestPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
  const auto sym = xtest::keysym_for_key_code(key_code);
  if (!sym) return false;
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(dpy, static_cast<KeySym>(*sym));
  if (code == 0) return false;
  // The press carries the flags' modifiers: those not held go down just
  // around it. (A release needs none, and a modifier's own key gives its
  // flag itself.)
  const std::vector<unsigned> extra = down && !xtest::is_modifier_keysym(*sym)
                                          ? xtest::press_flag_modifiers(dpy, flags)
                                          : std::vector<unsigned>{};
  const bool ok = xtest::key(dpy, code, down);
  xtest::release_keys(dpy, extra);
  return state_->flush(dpy, ok);
}

std::int32_t XTestPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                            bool middle) {
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return kErrorFailure;
  bool ok = state_->move(dpy, x, y);
  // The call gives the state of every button; press or release only what
  // differs from the pointer's current state.
  Window root_return = 0, child_return = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root_return, &child_return, &rx, &ry, &wx, &wy,
                &mask);
  const std::array<std::pair<bool, std::pair<unsigned, unsigned>>, 3> wanted = {{
      {left, {1, Button1Mask}},
      {right, {3, Button3Mask}},
      {middle, {2, Button2Mask}},
  }};
  for (const auto& [want, button] : wanted) {
    const bool held = (mask & button.second) != 0;
    if (want != held) ok = state_->button(dpy, button.first, want) && ok;
  }
  return state_->flush(dpy, ok) ? 0 : kErrorFailure;
}

std::int32_t XTestPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return post_key(key_code, down, 0) ? 0 : kErrorFailure;
}

std::int32_t XTestPoster::post_legacy_scroll(std::int32_t lines) {
  if (lines == 0) return 0;
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return kErrorFailure;
  const unsigned b = lines > 0 ? 4 : 5;
  bool ok = true;
  for (int i = wheel_steps(lines, 1); i > 0; --i) {
    ok = state_->button(dpy, b, true) && state_->button(dpy, b, false) && ok;
  }
  return state_->flush(dpy, ok) ? 0 : kErrorFailure;
}

}  // namespace linux_host::input
