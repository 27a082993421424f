// The screen list of a capturer, named and placed with the system's displays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux-host/desktop/displays.hpp"
#include "native/src/capture/pelm_capture.h"

namespace webrtc {
class DesktopCapturer;
}

namespace pelm_native::capture {

struct ScreenEntry {
  std::int64_t id = 0;
  std::int64_t display_id = 0;
  std::string title;
};

// The capturer's sources, each on an active display given its display id
// and, when the library gave no title, "Main display" or "Display <id>";
// without any source from the capturer, the active displays themselves (the
// main display first).
std::vector<ScreenEntry> read_screen_list(webrtc::DesktopCapturer& capturer,
                                          linux_host::display::DisplayLayer& displays);
// The same from a source list already read (`ok` false: reading failed).
std::vector<ScreenEntry> name_screen_list(bool ok, std::vector<ScreenEntry> from_library,
                                          linux_host::display::DisplayLayer& displays);

// The records for on_screen_sources, with geometry from the display of each
// entry, else from its id, else from the display at the same position. The
// titles point into `list`.
std::vector<pelm_screen_source> to_native_sources(const std::vector<ScreenEntry>& list,
                                                  linux_host::display::DisplayLayer& displays);

}  // namespace pelm_native::capture
