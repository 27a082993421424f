#include "linux-host/facilities/kwin/kwin_displays.hpp"

#include "linux-host/facilities/kwin/kwin_session.hpp"

namespace linux_host::kwin {

std::vector<display::Rect> KwinDisplays::monitors() {
  std::vector<display::Rect> out;
  auto session = KwinSession::shared();
  if (!session) return out;
  for (const wayland::LogicalOutput& o : session->outputs()) {
    out.push_back(display::Rect{static_cast<double>(o.x), static_cast<double>(o.y),
                                static_cast<double>(o.width), static_cast<double>(o.height)});
  }
  return out;
}

}  // namespace linux_host::kwin
