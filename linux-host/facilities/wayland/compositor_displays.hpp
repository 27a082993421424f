// The displays of a Wayland desktop: the monitors its compositor's backend
// knows, numbered 1, 2, ... in the backend's order (the numbers by which
// capture finds their frames), with their places and sizes in the
// compositor's logical coordinates, which are the global display
// coordinates of input there too. The main display is the backend's
// primary monitor, else the first; it comes first among the active ones.
#pragma once

#include <vector>

#include "linux-host/desktop/displays.hpp"

namespace linux_host::wayland {

class CompositorDisplays : public display::DisplayLayer {
 public:
  std::uint32_t main_display() final;
  std::vector<std::uint32_t> active_displays() final;
  bool is_active(std::uint32_t id) final;
  display::Rect bounds(std::uint32_t id) final;

 protected:
  struct Monitor {
    display::Rect bounds;
    bool primary = false;
  };
  // The monitors now; none without the backend.
  virtual std::vector<Monitor> monitors() = 0;
};

}  // namespace linux_host::wayland
