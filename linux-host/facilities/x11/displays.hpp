// Stand-in for the platform's display geometry: the main display, the list
// of active displays, whether a display is active and its bounds in global
// display coordinates.
//
// On Linux a display is an XRandR monitor of the X server named by DISPLAY;
// its id is the monitor's name atom, which is also the source id that the
// WebRTC library's X11 screen capturer gives the monitor. The main display
// is the primary monitor, or the first one when none is primary. Bounds are
// in pixels (one point is one pixel here).
//
// In the tests' build a layer with a fixed table
// (linux-host/test_doubles/fixture_displays.hpp) stands in for tests that
// have no X server, or want displays that come and go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linux_host::display {

struct Rect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  bool operator==(const Rect&) const = default;
};

class DisplayLayer {
 public:
  virtual ~DisplayLayer() = default;
  // The main display's id; 0 when there is no display.
  virtual std::uint32_t main_display() = 0;
  // The ids of the active displays, the main display first.
  virtual std::vector<std::uint32_t> active_displays() = 0;
  virtual bool is_active(std::uint32_t id) = 0;
  // The display's bounds; the zero rectangle when `id` is not a display.
  virtual Rect bounds(std::uint32_t id) = 0;
};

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

// The layer the product uses: in a GNOME Wayland desktop mutter's monitors
// (facilities/wayland/mutter_displays.hpp), else X11Displays of DISPLAY,
// unless a test build put another in place.
std::shared_ptr<DisplayLayer> system();
#ifdef PELM_TEST_HOOKS
// nullptr restores the X11 layer.
void set_system_for_tests(std::shared_ptr<DisplayLayer> layer);
#endif

}  // namespace linux_host::display
