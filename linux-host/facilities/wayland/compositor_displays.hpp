// The displays of a Wayland desktop: the monitors its compositor's backend
// knows, numbered 1, 2, ... in the backend's order (the numbers by which
// capture finds their frames), with their places and sizes in the
// compositor's logical coordinates, which are the global display
// coordinates of input there too. The main display is the backend's
// primary monitor, else the first; it comes first among the active ones.
#pragma once

#include <memory>
#include <vector>

#include "linux-host/desktop/displays.hpp"

namespace linux_host::wayland {

class CompositorDisplays : public display::DisplayLayer {
 public:
  std::uint32_t main_display() final;
  std::vector<std::uint32_t> active_displays() final;
  bool is_active(std::uint32_t id) final;
  display::Rect bounds(std::uint32_t id) final;

 protected:
  struct Monitor {
    display::Rect bounds;
    bool primary = false;
  };
  // The monitors now; none without the backend.
  virtual std::vector<Monitor> monitors() = 0;
  // A backend's list of monitors (its outputs or its recorded monitors),
  // each with its place and size; one that says it is primary is.
  template <class List>
  static std::vector<Monitor> of(const List& list) {
    std::vector<Monitor> out;
    for (const auto& m : list) {
      bool primary = false;
      if constexpr (requires { m.primary; }) primary = m.primary;
      out.push_back(
          Monitor{display::Rect{static_cast<double>(m.x), static_cast<double>(m.y),
                                static_cast<double>(m.width), static_cast<double>(m.height)},
                  primary});
    }
    return out;
  }
};

// The displays of a backend as its session lists them: `current` gives the
// process's session (null without one, then there are none), `list` its
// monitors in the backend's order.
template <auto current, auto list>
class SessionDisplays final : public CompositorDisplays {
 protected:
  std::vector<Monitor> monitors() override {
    auto session = current();
    if (!session) return {};
    return of(((*session).*list)());
  }
};

}  // namespace linux_host::wayland
