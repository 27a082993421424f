// The X server as the process tests see it, kept apart from the tests so
// that Xlib's macros stay out of them.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelm_agent::testing {

// How many top-level windows of process `pid` (by _NET_WM_PID) are mapped
// and viewable on the display; -1 when it cannot be opened.
int mapped_windows_of(const std::string& display_name, pid_t pid);

}  // namespace pelm_agent::testing
