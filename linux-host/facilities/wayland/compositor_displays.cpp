#include "linux-host/facilities/wayland/compositor_displays.hpp"

namespace linux_host::wayland {

std::uint32_t CompositorDisplays::main_display() { return monitors().empty() ? 0 : 1; }

std::vector<std::uint32_t> CompositorDisplays::active_displays() {
  std::vector<std::uint32_t> out;
  const auto list = monitors();
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(static_cast<std::uint32_t>(i + 1));
  return out;
}

bool CompositorDisplays::is_active(std::uint32_t id) { return id >= 1 && id <= monitors().size(); }

display::Rect CompositorDisplays::bounds(std::uint32_t id) {
  const auto list = monitors();
  if (id < 1 || id > list.size()) return {};
  return list[id - 1];
}

}  // namespace linux_host::wayland
