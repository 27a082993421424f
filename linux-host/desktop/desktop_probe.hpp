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
// Each answer is kept for a second, as the input path asks on every event.
#pragma once

#include <string>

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

// The cached forms.
bool desktop_screen_capture();
bool desktop_input_injection();
bool desktop_accessibility();

}  // namespace linux_host::session_facts
