// Stand-in for the platform's display geometry: the main display, the list
// of active displays, whether a display is active and its bounds in global
// display coordinates.
//
// The session's chooser (linux-host/session/chooser.hpp) gives the layer of
// the desktop; in the tests' build a layer with a fixed table
// (linux-host/test_doubles/fixture_displays.hpp) stands in for tests that
// have no X server, or want displays that come and go.
#pragma once

#include <cstdint>
#include <memory>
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

// The layer of this process's desktop, as the session's chooser picks it
// (linux-host/session/).
std::shared_ptr<DisplayLayer> system();

}  // namespace linux_host::display
