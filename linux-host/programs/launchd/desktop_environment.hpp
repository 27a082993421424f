// What a process of a desktop has in its environment, for the jobs that the
// launchctl stand-in starts in a gui domain (and in the login window): launchd
// gives such jobs the environment of the user's graphical session, and so
// capture, input, audio and windows reach the person's desktop.
//
// From the logind session of the domain:
// - XDG_SESSION_ID, XDG_SESSION_TYPE, XDG_SESSION_CLASS, XDG_SEAT;
// - DISPLAY: the session's X display (an X11 session only);
// - XAUTHORITY: the session leader's, else the user's ~/.Xauthority when
//   there is one;
// - XDG_RUNTIME_DIR: /run/user/UID when it exists;
// - DBUS_SESSION_BUS_ADDRESS: the session leader's, else the user bus
//   (unix:path=/run/user/UID/bus) when its socket exists;
// - WAYLAND_DISPLAY (a Wayland session only): the session leader's, else the
//   first wayland-* socket in /run/user/UID.
// The PulseAudio (or PipeWire's Pulse) server of the user is found by its
// clients under XDG_RUNTIME_DIR.
//
// The leader's environment is read only while the leader is a process of
// root or of the session's user, so that a leader's pid given to another
// user's process since names nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/programs/launchd/domain.hpp"

namespace linux_host::launchd {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables of one process's environment (/proc/<pid>/environ), or
// nothing when it cannot be read or the process belongs neither to root nor
// to `uid`.
std::optional<Environment> leader_environment(pid_t pid, uid_t uid);

// The desktop variables of `session`, for a user whose home is `home`.
Environment desktop_environment(const sessions::LogindSession& session, const std::string& home);

// The desktop of a domain: the user's graphical session for gui/<uid>, the
// greeter for the login window, nothing for the system domain.
std::optional<sessions::LogindSession> desktop_of(const Domain& domain);

}  // namespace linux_host::launchd
