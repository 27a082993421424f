#include "native/src/capture/server_loss.hpp"

#include "linux-host/facilities/x11/x11_connection.hpp"
#include "modules/desktop_capture/desktop_capture_options.h"
// Xlib after the library's headers: its macros would clash with them.
#include <X11/Xlib.h>

namespace pelm_native::capture {

namespace {

void on_server_lost(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

}  // namespace

void watch_for_server_loss(const webrtc::DesktopCaptureOptions& options, std::atomic<bool>* lost) {
  linux_host::x11::install_error_handler();
  if (!options.x_display()) return;
  if (Display* dpy = options.x_display()->display()) {
    XSetIOErrorExitHandler(dpy, &on_server_lost, lost);
  }
}

}  // namespace pelm_native::capture
