// Whether the desktop answers accessibility queries: the one test behind
// every answer to "Accessibility" for queries (the provider's trust check,
// the permission store, the permissions window).
#pragma once

#include <string>

namespace linux_host::accessibility {

// Empty when the session bus (DBUS_SESSION_BUS_ADDRESS, else the user bus)
// has the accessibility bus (org.a11y.Bus), gives its address, the bus at
// that address answers, and the desktop's accessibility is turned on
// (org.a11y.Status IsEnabled); else a short text of what is missing.
std::string desktop_accessibility_problem();

}  // namespace linux_host::accessibility
