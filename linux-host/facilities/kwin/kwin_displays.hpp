// The displays of a KDE Plasma desktop: KWin's outputs with their places and
// sizes in the global logical space (xdg-output), in KWin's order, from the
// process's session.
#pragma once

#include "linux-host/facilities/kwin/kwin_session.hpp"
#include "linux-host/facilities/wayland/compositor_displays.hpp"

namespace linux_host::kwin {

using KwinDisplays = wayland::SessionDisplays<&KwinSession::shared, &KwinSession::outputs>;

}  // namespace linux_host::kwin
