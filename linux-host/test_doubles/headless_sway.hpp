// A private wlroots desktop for tests: headless sway (its software renderer,
// no input devices, the outputs the options lay out, no bar, no Xwayland) in a
// runtime folder and home of its own, as a given account (sway refuses to
// run as root). Its processes form a process group that dropping the value
// ends, and each dies with its parent; its folders are removed.
#pragma once

#include <optional>
#include <string>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

class HeadlessSway : public HeadlessDesktop {
 public:
  using Options = HeadlessOptions;

  // Starts it and waits up to kStartLimitSeconds until its socket is there. Nothing (with
  // the reason in `why`) when sway is missing or does not come up.
  static std::optional<HeadlessSway> start(const Options& options, std::string* why = nullptr);

 private:
  HeadlessSway() = default;
};

}  // namespace linux_host::wayland::testing
