#include "linux-host/facilities/wayland/wlr_displays.hpp"

namespace linux_host::wayland {

std::vector<display::Rect> WlrootsDisplays::monitors() {
  std::vector<display::Rect> out;
  auto session = WlrSession::shared();
  if (!session) return out;
  for (const WlrOutput& o : session->outputs()) {
    out.push_back(display::Rect{static_cast<double>(o.x), static_cast<double>(o.y),
                                static_cast<double>(o.width), static_cast<double>(o.height)});
  }
  return out;
}

}  // namespace linux_host::wayland
