// Window operations' internals: the application of an element, flag
// clearing and the settle wait of maximize and restore.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/probes.hpp"

namespace quarl_macos::ax {

// One window's state in a settle poll; sizes rounded to whole points.
struct WindowZoomSample {
  double width = 0;
  double height = 0;
  bool fullscreen = false;
  bool main = false;
  bool operator==(const WindowZoomSample&) const = default;
};

inline constexpr std::chrono::milliseconds kSettlePollInterval{50};
inline constexpr std::chrono::seconds kSettleLimit{5};

// The clock of the settle wait: monotonic time and a sleep. Tests install
// one that advances on every sleep; an empty clock restores the real one.
struct SettleClock {
  std::function<std::chrono::nanoseconds()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
void set_settle_clock(SettleClock clock);

Result<Ref> application_of(NativeRef element, std::string_view operation, Role role);
// True when the attribute was true and has been set to false.
Result<bool> clear_flag_if_set(NativeRef element, std::string_view attribute,
                               std::string_view operation, Role role);
Result<std::optional<bool>> read_optional_flag(NativeRef window, std::string_view attribute,
                                               std::string_view operation, Role role);
// Polls the application's windows until four polls in a row agree and
// show the wanted full-screen state, for at most five seconds.
Status wait_for_zoom_settle(NativeRef element, bool want_fullscreen, std::string_view operation,
                            Role role);

}  // namespace quarl_macos::ax
