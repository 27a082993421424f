// Bringing another process's windows to the front of this desktop: the
// windows on DISPLAY whose owner (_NET_WM_PID) a filter accepts are mapped
// and raised, and the window manager is asked to activate them
// (_NET_ACTIVE_WINDOW, as a pager asks, so that its focus-stealing rules let
// it through).
#pragma once

#include <sys/types.h>

#include <functional>

namespace linux_host::activation {

// The number of windows raised; 0 also when the display does not open.
int raise_windows_of(const std::function<bool(pid_t)>& owner_accepted);

// Whether `pid` is another process of this user running the launcher window
// role of the same program as this process ("agent ... --role=launcher").
bool is_launcher_window_process(pid_t pid);

// The launcher windows of this session, raised: raise_windows_of with
// is_launcher_window_process.
int activate_launcher_windows();

}  // namespace linux_host::activation
