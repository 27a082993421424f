#include "linux-host/facilities/kwin/kwin_displays.hpp"

#include "linux-host/facilities/kwin/kwin_session.hpp"

namespace linux_host::kwin {

std::vector<wayland::CompositorDisplays::Monitor> KwinDisplays::monitors() {
  std::vector<Monitor> out;
  auto session = KwinSession::shared();
  if (!session) return out;
  // xdg-output names no primary output.
  for (const wayland::LogicalOutput& o : session->outputs()) {
    out.push_back(
        Monitor{display::Rect{static_cast<double>(o.x), static_cast<double>(o.y),
                              static_cast<double>(o.width), static_cast<double>(o.height)},
                false});
  }
  return out;
}

}  // namespace linux_host::kwin
