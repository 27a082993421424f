// Kinds of desktop-shell surface (menu bar, status items, dock, ...).
#pragma once

#include <cstdint>
#include <string_view>

namespace quarl_core::shell {

enum class ShellSurfaceKind : std::uint8_t {
  MenuBar = 0,
  StatusItems,
  Taskbar,
  Panel,
  Dock,
  Desktop,
  Flyout,
  Unknown,
};

// "menu_bar", "status_items", "taskbar", "panel", "dock", "desktop",
// "flyout", "unknown".
std::string_view to_string(ShellSurfaceKind kind);

}  // namespace quarl_core::shell
