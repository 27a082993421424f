// A private KDE Plasma compositor for tests: headless KWin (its virtual
// backend, rendering to memory) with the given number of outputs side by
// side, PipeWire and WirePlumber (its screen casts are PipeWire streams),
// all under a session bus of their own, in a runtime folder and home of
// their own, as a given account. KWin grants its screen cast and fake input
// by the desktop entries of its data folders: `data_dir`'s applications/
// comes first among them, where a test puts (or leaves out) the entry that
// names its client. Its processes form a process group that dropping the
// value ends, and each dies with its parent; its folders are removed.
//
// KWin runs from a copy of /usr/bin/kwin_wayland in the session's folder:
// the package gives the program a file capability (CAP_SYS_RESOURCE) that
// a process whose bounding set lacks it (a container's) cannot execute.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

struct HeadlessKwinOptions : HeadlessOptions {
  int outputs = 2;  // each width x height, left to right
  // A data folder KWin reads desktop entries from before the machine's
  // (made and removed by the caller, readable by the account).
  std::filesystem::path data_dir;
  // KWin's window rules (the text of its kwinrulesrc), as a person's
  // settings would hold them; none when empty.
  std::string window_rules;
};

class HeadlessKwin : public HeadlessDesktop {
 public:
  using Options = HeadlessKwinOptions;

  // Starts it and waits up to 30 s until org.kde.KWin answers on the bus and
  // its socket is there. Nothing (with the reason and KWin's log in `why`)
  // when a program is missing or it does not come up.
  static std::optional<HeadlessKwin> start(const Options& options, std::string* why = nullptr);

  using HeadlessDesktop::bus_address;

 private:
  HeadlessKwin() = default;
};

}  // namespace linux_host::wayland::testing
