// What the person's desktop allows a process of that desktop, asked of the
// desktop itself:
// - screen capture: the X display of DISPLAY opens and its root window can
//   be read (one pixel is fetched);
// - input injection: that X server has the XTEST extension;
// - accessibility queries: the session bus (DBUS_SESSION_BUS_ADDRESS, else
//   the user bus) has org.a11y.Bus, its GetAddress answers, the
//   accessibility bus at that address answers in turn, and the desktop's
//   accessibility is on (IsEnabled): the test the accessibility provider
//   makes too (facilities/atspi/status.hpp).
// In a Wayland desktop the compositor answers instead
// (facilities/wayland/backend_probe.hpp): screen capture when it offers a
// backend (mutter's screen cast, wlroots' screencopy), input injection when
// that backend takes keyboard and pointer input.
// Each answer is kept for a second, as the input path asks on every event.
#pragma once

#include <string>

#include "linux-host/facilities/wayland/backend_probe.hpp"

namespace linux_host::session_facts {

struct DesktopProbe {
  bool display_opens = false;
  bool root_window_readable = false;
  bool xtest = false;
  bool accessibility_bus = false;
  // Why accessibility is missing, when it is: empty, or a short text.
  std::string accessibility_problem;
};

// The X facts now (not cached).
DesktopProbe probe_x_desktop();
// The accessibility queries now (not cached): empty on success, else what
// is missing.
std::string probe_accessibility_bus();

// Whether this process's desktop is a Wayland one: the type of its logind
// session, else XDG_SESSION_TYPE.
bool wayland_desktop();

// The Wayland compositor's backend, asked with this process's environment
// (cached).
wayland::BackendProbe desktop_wayland_backend();

// The backend whose layers serve this process's desktop: none on an X11
// desktop (the X server's layers serve it then).
wayland::Backend wayland_backend();

// The cached forms.
bool desktop_screen_capture();
bool desktop_input_injection();
bool desktop_accessibility();

}  // namespace linux_host::session_facts
