#include "native/src/capture/screen_list.hpp"

#include "modules/desktop_capture/desktop_capturer.h"
#include "native/src/capture/internal.hpp"

namespace pelm_native::capture {

namespace {

bool as_display(std::int64_t id, std::uint32_t& out) {
  if (id < 1 || id > 0xffffffffLL) return false;
  out = static_cast<std::uint32_t>(id);
  return true;
}

bool active(linux_host::display::DisplayLayer& displays, std::int64_t id) {
  std::uint32_t d = 0;
  return as_display(id, d) && displays.is_active(d);
}

std::string display_name(std::int64_t id, std::uint32_t main) {
  if (main != 0 && id == static_cast<std::int64_t>(main)) return "Main display";
  return "Display " + std::to_string(id);
}

}  // namespace

std::vector<ScreenEntry> name_screen_list(bool ok, std::vector<ScreenEntry> list,
                                          linux_host::display::DisplayLayer& displays) {
  const std::uint32_t main = displays.main_display();
  if (ok && !list.empty()) {
    for (ScreenEntry& e : list) {
      if (!active(displays, e.id)) continue;
      e.display_id = e.id;
      if (e.title.empty()) e.title = display_name(e.id, main);
    }
    return list;
  }
  std::vector<ScreenEntry> out;
  for (const std::uint32_t d : displays.active_displays()) {
    out.push_back(ScreenEntry{d, d, display_name(d, main)});
  }
  return out;
}

std::vector<ScreenEntry> read_screen_list(webrtc::DesktopCapturer& capturer,
                                          linux_host::display::DisplayLayer& displays) {
  webrtc::DesktopCapturer::SourceList sources;
  const bool ok = capturer.GetSourceList(&sources);
  std::vector<ScreenEntry> list;
  list.reserve(sources.size());
  for (const auto& s : sources) {
    list.push_back(ScreenEntry{static_cast<std::int64_t>(s.id), 0, s.title});
  }
  return name_screen_list(ok, std::move(list), displays);
}

std::vector<pelm_screen_source> to_native_sources(const std::vector<ScreenEntry>& list,
                                                  linux_host::display::DisplayLayer& displays) {
  const std::vector<std::uint32_t> system_list = displays.active_displays();
  std::vector<pelm_screen_source> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ScreenEntry& e = list[i];
    pelm_screen_source s{};
    s.id = e.id;
    s.display_id = e.display_id;
    s.title = e.title.c_str();
    auto fill = [&](std::uint32_t display) {
      const linux_host::display::Rect b = displays.bounds(display);
      s.x = round_point(b.x);
      s.y = round_point(b.y);
      s.width = round_point(b.width);
      s.height = round_point(b.height);
    };
    if (active(displays, e.display_id)) fill(static_cast<std::uint32_t>(e.display_id));
    if ((s.width <= 0 || s.height <= 0) && active(displays, e.id)) {
      fill(static_cast<std::uint32_t>(e.id));
    }
    if ((s.width <= 0 || s.height <= 0) && i < system_list.size()) fill(system_list[i]);
    if (s.width <= 0 || s.height <= 0) {
      s.x = s.y = s.width = s.height = 0;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace pelm_native::capture
