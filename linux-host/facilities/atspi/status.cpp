#include "linux-host/facilities/atspi/status.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace linux_host::accessibility {

namespace {

constexpr std::uint64_t kBusTimeoutUsec = 2'000'000;

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

std::string errno_text(const char* step, int rc) {
  return std::string(step) + ": " + std::strerror(-rc);
}

}  // namespace

std::string desktop_accessibility_problem() {
  sd_bus* raw = nullptr;
  int rc = sd_bus_open_user(&raw);
  if (rc < 0) return errno_text("no session bus", rc);
  Bus session(raw);
  sd_bus_set_method_call_timeout(session.get(), kBusTimeoutUsec);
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

  // Applications put their accessibles on the bus only while the desktop's
  // accessibility is on.
  int enabled = 0;
  rc = sd_bus_get_property_trivial(session.get(), "org.a11y.Bus", "/org/a11y/bus",
                                   "org.a11y.Status", "IsEnabled", &error, 'b', &enabled);
  sd_bus_error_free(&error);
  if (rc < 0) return "the accessibility bus does not say whether it is on";
  if (!enabled) return "the desktop's accessibility is turned off";
  return "";
}

}  // namespace linux_host::accessibility
