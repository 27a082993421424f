// A trial connection to the X display, apart from the Qt sources (Xlib's
// macros clash with Qt's names).
#pragma once

namespace pelm_agent::ui {

// True when the display named by DISPLAY accepts a connection.
bool x_display_reachable();

}  // namespace pelm_agent::ui
