#include "pelm-agent/src/ui/qt/x_display_probe.hpp"

#include <X11/Xlib.h>

namespace pelm_agent::ui {

bool x_display_reachable() {
  Display* connection = XOpenDisplay(nullptr);
  if (!connection) return false;
  XCloseDisplay(connection);
  return true;
}

}  // namespace pelm_agent::ui
