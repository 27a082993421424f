#include "linux-host/facilities/wayland/wlr_displays.hpp"

namespace linux_host::wayland {

std::vector<CompositorDisplays::Monitor> WlrootsDisplays::monitors() {
  std::vector<Monitor> out;
  auto session = WlrSession::shared();
  if (!session) return out;
  // wlroots knows no primary output.
  for (const WlrOutput& o : session->outputs()) {
    out.push_back(
        Monitor{display::Rect{static_cast<double>(o.x), static_cast<double>(o.y),
                              static_cast<double>(o.width), static_cast<double>(o.height)},
                false});
  }
  return out;
}

}  // namespace linux_host::wayland
