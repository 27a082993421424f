#include "linux-host/facilities/wayland/mutter_displays.hpp"

#include "linux-host/facilities/wayland/mutter_session.hpp"

namespace linux_host::wayland {

std::vector<CompositorDisplays::Monitor> MutterDisplays::monitors() {
  std::vector<Monitor> out;
  auto session = MutterSession::live();
  if (!session) return out;
  for (const MonitorStream& m : session->streams()) {
    out.push_back(
        Monitor{display::Rect{static_cast<double>(m.x), static_cast<double>(m.y),
                              static_cast<double>(m.width), static_cast<double>(m.height)},
                m.primary});
  }
  return out;
}

}  // namespace linux_host::wayland
