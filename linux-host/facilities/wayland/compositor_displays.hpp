// The displays of a Wayland desktop: the monitors its compositor's backend
// knows, numbered 1, 2, ... in the backend's order, with their places in
// the compositor's coordinates, which are the global display coordinates
// of input there too. The first is the main display.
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
  // The monitors now; none without the backend.
  virtual std::vector<display::Rect> monitors() = 0;
};

}  // namespace linux_host::wayland
