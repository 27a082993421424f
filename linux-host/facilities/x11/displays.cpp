#include "linux-host/facilities/x11/displays.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::display {

struct X11Displays::Connection {
  explicit Connection(std::string name) : x(std::move(name)) {}
  x11::Connection x;
  bool randr_checked = false;
  bool randr = false;
};

X11Displays::X11Displays() : X11Displays(std::string()) {}

X11Displays::X11Displays(std::string display_name)
    : display_name_(std::move(display_name)),
      connection_(std::make_unique<Connection>(display_name_)) {}

X11Displays::~X11Displays() = default;

std::vector<X11Displays::Monitor> X11Displays::monitors() {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> out;
  Display* dpy = connection_->x.get();
  if (dpy == nullptr) {
    connection_->randr_checked = false;
    return out;
  }
  if (!connection_->randr_checked) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    connection_->randr = XRRQueryExtension(dpy, &event_base, &error_base) &&
                         XRRQueryVersion(dpy, &major, &minor) &&
                         (major > 1 || (major == 1 && minor >= 5));
    connection_->randr_checked = true;
  }
  const Window root = DefaultRootWindow(dpy);
  if (!connection_->randr) {
    // Without monitors the whole screen is the one display, named by the
    // root window (what the capturer reports as its only source, id 0).
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(dpy, root, &attrs) == 0) return out;
    out.push_back(Monitor{
        static_cast<std::uint32_t>(root),
        Rect{0, 0, static_cast<double>(attrs.width), static_cast<double>(attrs.height)}, true});
    return out;
  }
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count);
  if (list == nullptr) {
    connection_->x.reset();
    connection_->randr_checked = false;
    return out;
  }
  out.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = list[i];
    out.push_back(Monitor{static_cast<std::uint32_t>(m.name),
                          Rect{static_cast<double>(m.x), static_cast<double>(m.y),
                               static_cast<double>(m.width), static_cast<double>(m.height)},
                          m.primary != 0});
  }
  XRRFreeMonitors(list);
  return out;
}

namespace {

std::uint32_t main_of(const std::vector<X11Displays::Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return m.id;
  }
  return monitors.empty() ? 0 : monitors.front().id;
}

}  // namespace

std::uint32_t X11Displays::main_display() { return main_of(monitors()); }

std::vector<std::uint32_t> X11Displays::active_displays() {
  const auto list = monitors();
  const std::uint32_t main = main_of(list);
  std::vector<std::uint32_t> out;
  if (main != 0) out.push_back(main);
  for (const auto& m : list) {
    if (m.id != main) out.push_back(m.id);
  }
  return out;
}

bool X11Displays::is_active(std::uint32_t id) {
  if (id == 0) return false;
  for (const auto& m : monitors()) {
    if (m.id == id) return true;
  }
  return false;
}

Rect X11Displays::bounds(std::uint32_t id) {
  if (id == 0) return {};
  for (const auto& m : monitors()) {
    if (m.id == id) return m.rect;
  }
  return {};
}

}  // namespace linux_host::display
