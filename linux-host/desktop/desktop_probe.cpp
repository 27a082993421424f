#include "linux-host/desktop/desktop_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "linux-host/facilities/atspi/status.hpp"
#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::session_facts {

namespace {

template <class Probe>
bool cached(std::mutex& mutex, std::chrono::steady_clock::time_point& taken, bool& have, bool& last,
            Probe probe) {
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!have || now - taken >= std::chrono::seconds(1)) {
    last = probe();
    taken = now;
    have = true;
  }
  return last;
}

}  // namespace

DesktopProbe probe_x_desktop() {
  DesktopProbe out;
  x11::Connection connection{std::string()};
  Display* dpy = connection.get();
  if (dpy == nullptr) return out;
  out.display_opens = true;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  out.xtest = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) != 0;
  // Reading one pixel of the root window is what capture does at scale. A
  // refused read gives no image (the process's handler ignores the error).
  x11::install_error_handler();
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, AllPlanes, ZPixmap);
  out.root_window_readable = image != nullptr;
  if (image != nullptr) XDestroyImage(image);
  return out;
}

std::string probe_accessibility_bus() { return accessibility::desktop_accessibility_problem(); }

bool wayland_desktop() {
  // A process stays in its session, and a session keeps its type.
  static const bool wayland = [] {
    if (const auto id = sessions::own_session_id()) {
      if (const auto s = sessions::logind_session(*id)) return s->type == "wayland";
    }
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && std::string_view(type) == "wayland";
  }();
  return wayland;
}

wayland::BackendProbe desktop_wayland_backend() {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point taken;
  static bool have = false;
  static wayland::BackendProbe last;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!have || now - taken >= std::chrono::seconds(1)) {
    last = wayland::probe(wayland::own_endpoints());
    taken = std::chrono::steady_clock::now();
    have = true;
  }
  return last;
}

wayland::Backend wayland_backend() {
  return wayland_desktop() ? desktop_wayland_backend().backend() : wayland::Backend::none;
}

bool desktop_screen_capture() {
  if (wayland_desktop()) return desktop_wayland_backend().screen_capture();
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point taken;
  static bool have = false, last = false;
  return cached(mutex, taken, have, last, [] {
    const auto p = probe_x_desktop();
    return p.display_opens && p.root_window_readable;
  });
}

bool desktop_input_injection() {
  if (wayland_desktop()) return desktop_wayland_backend().input();
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point taken;
  static bool have = false, last = false;
  return cached(mutex, taken, have, last, [] { return probe_x_desktop().xtest; });
}

bool desktop_accessibility() {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point taken;
  static bool have = false, last = false;
  return cached(mutex, taken, have, last, [] { return probe_accessibility_bus().empty(); });
}

}  // namespace linux_host::session_facts
