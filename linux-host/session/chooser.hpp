// The session's chooser: from one probe of the person's desktop it decides
// which backend serves each interface of desktop/ (the X server's layers of
// facilities/x11, or a Wayland compositor's: mutter's or a wlroots
// compositor's of facilities/wayland, KWin's of facilities/kwin) and hands the facility to its
// users, with the machine facilities the layers give (power assertions, the session facts, the
// administrator prompt). With backend_choice.* and compositor_capture.cpp it is the one place that
// names more than one backend: a backend is a facility folder and one entry here
// (docs/ARCHITECTURE.md, "Adding a desktop backend").
//
// The accessors of desktop/'s interfaces are declared with them:
//   input::system_poster()              desktop/event_poster.hpp
//   input_events::system_target()       desktop/cg_events.hpp
//   pasteboard::general()               desktop/pasteboard.hpp
//   screen_capture::system_capture()    desktop/screen_capture.hpp
//   session_facts::system_permissions() desktop/permissions.hpp
//   display::system()                   desktop/displays.hpp
//   compositor_capture::system_capture() desktop/compositor_capture.hpp
// and those of the machine facilities at the end of this file; chooser.cpp
// defines them all (the compositor capture's in compositor_capture.cpp). Which backend the probe's
// facts name, and what it serves, is decided in backend_choice.hpp; the event calls and the
// screen-capture calls over what is chosen are defined beside
// (event_calls.cpp, screen_capture_calls.cpp). A facility is made at its first use and kept: a
// process stays in its session, and a session keeps its desktop. What a facility must know of
// the chooser's decision it is told through desktop/, never by calling up here: whether the
// desktop has windows of no known place, which the accessibility backend reads, is put in
// desktop/screen_capture.hpp (decide_unplaced_windows_by) as the chooser is loaded.
#pragma once

#include <functional>
#include <memory>

#include "linux-host/desktop/displays.hpp"
#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/logind/session_facts.hpp"
#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/session/backend_choice.hpp"

namespace linux_host::session {

// ---- The probe of the desktop ----

// Whether this process's desktop is a Wayland one: the type of its logind
// session, else XDG_SESSION_TYPE (asked once).
bool wayland_desktop();
// The Wayland compositor's backend, asked with this process's environment
// (facilities/wayland/backend_probe.hpp); each answer is kept a second.
// When KWin withholds its protocols, the answer says whether the desktop
// entry that grants them to this executable is missing or stale
// (facilities/kwin/desktop_grant.hpp).
wayland::BackendProbe wayland_probe();
// The backend whose layers serve this process's desktop: none on an X11
// desktop (the X server's layers serve it then).
Backend wayland_backend();
// What the desktop allows this process (the permission store asks it): in
// a Wayland desktop what its compositor's backend serves, else what the X
// server of DISPLAY gives (its root window read, XTest); accessibility when
// the session's accessibility bus answers and is turned on. Each answer is
// kept a second, as the input path asks on every event.
std::shared_ptr<session_facts::DesktopAllowance> desktop_allowance();

// ---- The facilities the chooser hands out and a test may replace ----

// A null member is chosen afresh at its next use.
struct Facilities {
  std::shared_ptr<input::EventPoster> poster;
  std::shared_ptr<session_facts::PermissionStore> permissions;
  std::shared_ptr<display::DisplayLayer> displays;
  std::shared_ptr<power::PowerAssertions> power;
  std::shared_ptr<session_facts::SessionFacts> session_facts;
  std::shared_ptr<admin_prompt::AdminPrompt> admin_prompt;
};

#ifdef PELM_TEST_HOOKS
// The seam of the tests' build: changes the facilities in use under the
// chooser's lock, as in
//   session::replace_for_tests([&](session::Facilities& f) { f.poster = recording; });
// and setting a member back to nullptr gives the chooser's again. (The
// pasteboard, the event calls and the window screenshots keep their own
// test modes: MemoryPasteboard is handed to its users, the event calls
// record, the screenshots answer from a fixture.)
void replace_for_tests(const std::function<void(Facilities&)>& change);
#endif

}  // namespace linux_host::session

namespace linux_host::power {
// The power assertions of this process: LogindPower, whose declared user
// activity wakes the X server's display.
std::shared_ptr<PowerAssertions> system();
}  // namespace linux_host::power

namespace linux_host::session_facts {
// This process's session facts: HostSessionFacts.
std::shared_ptr<SessionFacts> system();
}  // namespace linux_host::session_facts

namespace linux_host::admin_prompt {
// The administrator prompt: PkexecPrompt.
std::shared_ptr<AdminPrompt> system_prompt();
}  // namespace linux_host::admin_prompt
