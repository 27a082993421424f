// Connects the screen-capture stand-in to this accessibility stand-in: the
// capture reads an element's window id, pid, AXMinimized and AXRole, and
// the elements the accessibility backend hands it are this stand-in's.
#pragma once

namespace linux_host::accessibility {

// Makes the screen-capture stand-in read elements of this stand-in.
void connect_screen_capture();

}  // namespace linux_host::accessibility
