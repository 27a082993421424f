// A private GNOME compositor for tests and benchmarks: headless mutter with
// virtual monitors as the options lay them out (in a logical layout, with
// GNOME's fractional scaling on), PipeWire and WirePlumber (without which no
// frame comes), all under a session bus of their own, in a runtime folder and home
// of their own, as root or as a given account. Its processes form a process
// group that dropping the value ends, and each dies with its parent, so a
// test process that dies takes them along; its folders are removed. (No PID
// namespace of its own: PipeWire would not trust clients from outside it.)
#pragma once

#include <optional>
#include <string>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

class HeadlessMutter : public HeadlessDesktop {
 public:
  using Options = HeadlessOptions;

  // Starts it and waits up to kStartLimitSeconds until mutter's ScreenCast answers on the
  // bus and its socket is there. Nothing (with the reason in `why`) when a
  // program is missing or it does not come up.
  static std::optional<HeadlessMutter> start(const Options& options, std::string* why = nullptr);

  using HeadlessDesktop::bus_address;

 private:
  HeadlessMutter() = default;
};

}  // namespace linux_host::wayland::testing
