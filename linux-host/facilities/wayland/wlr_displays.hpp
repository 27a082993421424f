// The displays of a wlroots desktop: the compositor's outputs
// (wlr_session.hpp) in the order it announced them, with their places and
// logical sizes in the layout, from the process's session.
#pragma once

#include "linux-host/facilities/wayland/compositor_displays.hpp"
#include "linux-host/facilities/wayland/wlr_session.hpp"

namespace linux_host::wayland {

class WlrootsDisplays final : public CompositorDisplays {
 public:
 protected:
  std::vector<display::Rect> monitors() override;
};

}  // namespace linux_host::wayland
