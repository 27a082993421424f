// The display geometry (desktop/displays.hpp) of an X server: a display is
// an XRandR monitor of the X server named by DISPLAY; its id is the
// monitor's name atom, which is also the source id that the WebRTC
// library's X11 screen capturer gives the monitor. The main display is the
// primary monitor, or the first one when none is primary. Bounds are in
// pixels (one point is one pixel here).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linux-host/desktop/displays.hpp"

namespace linux_host::display {

// The monitors of the X server named by DISPLAY (or `display_name`), read
// afresh on every call over one connection of its own. A server that is not
// there, or goes away, reads as no displays; the connection is opened again
// on a later call.
class X11Displays final : public DisplayLayer {
 public:
  X11Displays();
  explicit X11Displays(std::string display_name);
  ~X11Displays() override;
  X11Displays(const X11Displays&) = delete;
  X11Displays& operator=(const X11Displays&) = delete;

  std::uint32_t main_display() override;
  std::vector<std::uint32_t> active_displays() override;
  bool is_active(std::uint32_t id) override;
  Rect bounds(std::uint32_t id) override;

  struct Monitor {
    std::uint32_t id = 0;
    Rect rect;
    bool primary = false;
  };
  // The server's active monitors in its order; empty without a server.
  std::vector<Monitor> monitors();

  struct Connection;

 private:
  std::mutex mutex_;
  std::string display_name_;  // empty: DISPLAY
  std::unique_ptr<Connection> connection_;
};

}  // namespace linux_host::display
