#include "linux-host/facilities/wayland/compositor_displays.hpp"

namespace linux_host::wayland {

namespace {

template <class List>
std::uint32_t main_of(const List& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].primary) return static_cast<std::uint32_t>(i + 1);
  }
  return list.empty() ? 0 : 1;
}

}  // namespace

std::uint32_t CompositorDisplays::main_display() { return main_of(monitors()); }

std::vector<std::uint32_t> CompositorDisplays::active_displays() {
  const auto list = monitors();
  const std::uint32_t main = main_of(list);
  std::vector<std::uint32_t> out;
  if (main != 0) out.push_back(main);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    if (id != main) out.push_back(id);
  }
  return out;
}

bool CompositorDisplays::is_active(std::uint32_t id) { return id >= 1 && id <= monitors().size(); }

display::Rect CompositorDisplays::bounds(std::uint32_t id) {
  const auto list = monitors();
  if (id < 1 || id > list.size()) return {};
  return list[id - 1].bounds;
}

}  // namespace linux_host::wayland
