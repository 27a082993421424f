#include "native/src/capture/delivery.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>

#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "modules/desktop_capture/linux/x11/shared_x_display.h"
#include "native/src/capture/pelm_capture.h"
// Xlib after the library's headers: its macros would clash with them.
#include <X11/Xlib.h>

namespace pelm_native::capture {

namespace {
std::atomic<bool> g_every_pass{false};
}  // namespace

bool every_pass_for_tests() { return g_every_pass.load(); }

bool frame_changed(const webrtc::DesktopFrame& frame) { return !frame.updated_region().is_empty(); }

bool mark_changes(webrtc::DesktopCaptureOptions& options) {
  bool damage = false;
  if (options.x_display()) {
    if (Display* dpy = options.x_display()->display()) {
      int opcode = 0, event = 0, error = 0;
      damage = XQueryExtension(dpy, "DAMAGE", &opcode, &event, &error) != 0 &&
               XQueryExtension(dpy, "XFIXES", &opcode, &event, &error) != 0;
    }
  }
  if (!damage) options.set_detect_updated_region(true);
  return damage;
}

class ChangeWatch::Handler final : public webrtc::SharedXDisplay::XEventHandler {
 public:
  explicit Handler(ChangeWatch* watch) : watch_(watch) {}
  // Never the event's last handler: the capturer and the cursor monitor
  // still get it.
  bool HandleXEvent(const XEvent&) override {
    if (watch_->armed_) watch_->seen_ = true;
    return false;
  }

 private:
  ChangeWatch* watch_;
};

ChangeWatch::ChangeWatch(webrtc::DesktopCaptureOptions& options)
    : options_(options), handler_(std::make_unique<Handler>(this)) {
  if (!options_.x_display()) return;
  Display* dpy = options_.x_display()->display();
  if (dpy == nullptr) return;
  int opcode = 0, event = 0, error = 0;
  // DamageNotify is the first event of DAMAGE, CursorNotify the second of
  // XFIXES.
  if (XQueryExtension(dpy, "DAMAGE", &opcode, &event, &error) != 0) types_[0] = event;
  if (XQueryExtension(dpy, "XFIXES", &opcode, &event, &error) != 0) types_[1] = event + 1;
  // Registered before the capturer and the cursor monitor are made, so it
  // sees their events first.
  for (int type : types_) {
    if (type >= 0) options_.x_display()->AddEventHandler(type, handler_.get());
  }
}

ChangeWatch::~ChangeWatch() {
  if (!options_.x_display()) return;
  for (int type : types_) {
    if (type >= 0) options_.x_display()->RemoveEventHandler(type, handler_.get());
  }
}

void wait_for_readable(int fd, int wake_fd, std::chrono::steady_clock::time_point until) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  poll(fds, 2, static_cast<int>(std::min<std::int64_t>(ms, 60'000)));
}

void wait_for_x_events(const webrtc::DesktopCaptureOptions& options, int wake_fd,
                       std::chrono::steady_clock::time_point until) {
  Display* dpy = options.x_display() ? options.x_display()->display() : nullptr;
  if (dpy != nullptr && XEventsQueued(dpy, QueuedAfterFlush) > 0) return;
  wait_for_readable(dpy != nullptr ? ConnectionNumber(dpy) : -1, wake_fd, until);
}

}  // namespace pelm_native::capture

#ifdef PELM_TEST_HOOKS
extern "C" void pelm_test_capture_every_pass(int32_t enabled) {
  pelm_native::capture::g_every_pass.store(enabled != 0);
}
#endif
