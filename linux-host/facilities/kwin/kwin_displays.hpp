// The displays of a KDE Plasma desktop: KWin's outputs with their places and
// sizes in the global logical space (xdg-output), in KWin's order.
#pragma once

#include <vector>

#include "linux-host/facilities/wayland/compositor_displays.hpp"

namespace linux_host::kwin {

class KwinDisplays final : public wayland::CompositorDisplays {
 protected:
  std::vector<Monitor> monitors() override;
};

}  // namespace linux_host::kwin
