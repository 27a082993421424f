// Who holds the clipboard, as mutter's remote-desktop session tells it in
// its SelectionOwnerChanged signal: the MIME types the owner offers (any
// application names them) and whether the owner is our own session.
#pragma once

#include <systemd/sd-bus.h>

#include "linux-host/facilities/wayland/compositor_clipboard.hpp"

namespace linux_host::wayland {

// Reads the signal's a{sv} at the message's read position: "mime-types"
// (as, or as mutter sends it wrapped, (as)) and "session-is-owner" (b);
// other keys, and these keys with values of another type, are skipped.
SelectionOwner read_selection_owner(sd_bus_message* m);

}  // namespace linux_host::wayland
