#include "libraries/quarl/quarl-core/src/shell/shell.hpp"

namespace quarl_core::shell {

std::string_view to_string(ShellSurfaceKind kind) {
  switch (kind) {
    case ShellSurfaceKind::MenuBar:
      return "menu_bar";
    case ShellSurfaceKind::StatusItems:
      return "status_items";
    case ShellSurfaceKind::Taskbar:
      return "taskbar";
    case ShellSurfaceKind::Panel:
      return "panel";
    case ShellSurfaceKind::Dock:
      return "dock";
    case ShellSurfaceKind::Desktop:
      return "desktop";
    case ShellSurfaceKind::Flyout:
      return "flyout";
    case ShellSurfaceKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace quarl_core::shell
