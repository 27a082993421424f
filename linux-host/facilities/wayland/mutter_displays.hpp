// The displays of a GNOME Wayland desktop: the monitors that the live
// mutter session records (mutter_session.hpp), numbered 1, 2, ... in
// mutter's order, with their places in the compositor's coordinates, which
// are the global display coordinates of input there too. Without a live
// session there are none.
#pragma once

#include "linux-host/facilities/x11/displays.hpp"

namespace linux_host::wayland {

class MutterDisplays final : public display::DisplayLayer {
 public:
  std::uint32_t main_display() override;
  std::vector<std::uint32_t> active_displays() override;
  bool is_active(std::uint32_t id) override;
  display::Rect bounds(std::uint32_t id) override;
};

}  // namespace linux_host::wayland
