#include "linux-host/facilities/wayland/mutter_displays.hpp"

#include "linux-host/facilities/wayland/mutter_session.hpp"

namespace linux_host::wayland {

namespace {

std::vector<MonitorStream> monitors() {
  auto session = MutterSession::live();
  return session ? session->streams() : std::vector<MonitorStream>{};
}

}  // namespace

std::uint32_t MutterDisplays::main_display() { return monitors().empty() ? 0 : 1; }

std::vector<std::uint32_t> MutterDisplays::active_displays() {
  std::vector<std::uint32_t> out;
  const auto list = monitors();
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(static_cast<std::uint32_t>(i + 1));
  return out;
}

bool MutterDisplays::is_active(std::uint32_t id) { return id >= 1 && id <= monitors().size(); }

display::Rect MutterDisplays::bounds(std::uint32_t id) {
  const auto list = monitors();
  if (id < 1 || id > list.size()) return {};
  const MonitorStream& m = list[id - 1];
  return display::Rect{static_cast<double>(m.x), static_cast<double>(m.y),
                       static_cast<double>(m.width), static_cast<double>(m.height)};
}

}  // namespace linux_host::wayland
