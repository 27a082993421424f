#include "linux-host/facilities/x11/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>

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

ServerProbe probe_server() {
  Connection connection{std::string()};
  Display* dpy = connection.get();
  if (dpy == nullptr) return {};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return {true, XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) != 0};
}

void Connection::reset() {
  if (display_ == nullptr) return;
  XCloseDisplay(display_);
  display_ = nullptr;
  broken_ = false;
}

}  // namespace linux_host::x11
