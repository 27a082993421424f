// The displays of a GNOME Wayland desktop: the monitors that the live
// mutter session records (mutter_session.hpp), in mutter's order of logical
// monitors, the primary one the main display. Without a live session there
// are none.
#pragma once

#include "linux-host/facilities/wayland/compositor_displays.hpp"

namespace linux_host::wayland {

class MutterDisplays final : public CompositorDisplays {
 protected:
  std::vector<Monitor> monitors() override;
};

}  // namespace linux_host::wayland
