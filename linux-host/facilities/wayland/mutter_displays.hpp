// The displays of a GNOME Wayland desktop: the monitors that the live
// mutter session records (mutter_session.hpp), in mutter's order of logical
// monitors, the primary one the main display. Without a live session there
// are none.
#pragma once

#include "linux-host/facilities/wayland/compositor_displays.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"

namespace linux_host::wayland {

using MutterDisplays = SessionDisplays<&MutterSession::live, &MutterSession::streams>;

}  // namespace linux_host::wayland
