#include "linux-host/facilities/x11/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

#include "linux-host/facilities/x11/xtest.hpp"

namespace linux_host::x11 {

namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Returns instead of ending the process; each connection's exit handler
// (set where the connection is opened) then marks it broken.
int note_io_error(Display*) { return 0; }

void mark_broken(Display*, void* user_data) { *static_cast<bool*>(user_data) = true; }

}  // namespace

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetIOErrorHandler(&note_io_error);
    XSetErrorHandler(&ignore_x_error);
  });
}

Connection::Connection(std::string display_name) : display_name_(std::move(display_name)) {}

Connection::~Connection() { reset(); }

Display* Connection::get() {
  if (display_ != nullptr && !broken_) return display_;
  reset();
  install_error_handler();
  display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  if (display_ == nullptr) return nullptr;
  broken_ = false;
  XSetIOErrorExitHandler(display_, &mark_broken, &broken_);
  return display_;
}

DesktopFacts probe_desktop() {
  DesktopFacts out;
  Connection connection{std::string()};
  Display* dpy = connection.get();
  if (dpy == nullptr) return out;
  out.display_opens = true;
  out.xtest = xtest::offered(dpy);
  // Reading one pixel of the root window is what capture does at scale. A
  // refused read gives no image (the process's handler ignores the error).
  install_error_handler();
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, AllPlanes, ZPixmap);
  out.root_window_readable = image != nullptr;
  if (image != nullptr) XDestroyImage(image);
  return out;
}

bool reset_screen_saver() {
  Connection connection{std::string()};
  Display* dpy = connection.get();
  if (dpy == nullptr) return false;
  XResetScreenSaver(dpy);
  XForceScreenSaver(dpy, ScreenSaverReset);
  XSync(dpy, False);
  return true;
}

void Connection::reset() {
  if (display_ == nullptr) return;
  XCloseDisplay(display_);
  display_ = nullptr;
  broken_ = false;
}

}  // namespace linux_host::x11
