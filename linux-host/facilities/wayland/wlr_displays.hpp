// The displays of a wlroots desktop: the compositor's outputs
// (wlr_session.hpp) in the order it announced them, with their places and
// logical sizes in the layout (xdg-output), from the process's session. A
// wlroots compositor has no primary output: the first is the main display.
#pragma once

#include "linux-host/facilities/wayland/compositor_displays.hpp"
#include "linux-host/facilities/wayland/wlr_session.hpp"

namespace linux_host::wayland {

using WlrootsDisplays = SessionDisplays<&WlrSession::shared, &WlrSession::outputs>;

}  // namespace linux_host::wayland
