#include "linux-host/desktop/desktop_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::session_facts {

namespace {

constexpr std::uint64_t kBusTimeoutUsec = 2'000'000;

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

std::string errno_text(const char* step, int rc) {
  return std::string(step) + ": " + std::strerror(-rc);
}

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

std::string probe_accessibility_bus() {
  sd_bus* raw = nullptr;
  int rc = sd_bus_open_user(&raw);
  if (rc < 0) return errno_text("no session bus", rc);
  Bus session(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  sd_bus_message* call = nullptr;
  rc = sd_bus_message_new_method_call(session.get(), &call, "org.a11y.Bus", "/org/a11y/bus",
                                      "org.a11y.Bus", "GetAddress");
  if (rc < 0) return errno_text("GetAddress", rc);
  rc = sd_bus_call(session.get(), call, kBusTimeoutUsec, &error, &reply);
  sd_bus_message_unref(call);
  if (rc < 0) {
    std::string text = "the session bus has no accessibility bus";
    if (error.name != nullptr) text += std::string(" (") + error.name + ")";
    sd_bus_error_free(&error);
    return text;
  }
  const char* address = nullptr;
  rc = sd_bus_message_read(reply, "s", &address);
  std::string where = rc >= 0 && address != nullptr ? address : "";
  sd_bus_message_unref(reply);
  if (where.empty()) return "the accessibility bus has no address";

  raw = nullptr;
  if ((rc = sd_bus_new(&raw)) < 0) return errno_text("accessibility bus", rc);
  Bus a11y(raw);
  sd_bus_set_address(a11y.get(), where.c_str());
  sd_bus_set_bus_client(a11y.get(), 1);
  if ((rc = sd_bus_start(a11y.get())) < 0) return "the accessibility bus does not answer";
  // The bus's own Peer interface: an answer means the bus is alive.
  rc = sd_bus_call_method(a11y.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
  sd_bus_error_free(&error);
  if (rc < 0) return "the accessibility bus does not answer";
  return "";
}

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
