// A private GNOME compositor for tests and benchmarks: headless mutter with
// one virtual monitor, PipeWire and WirePlumber (without which no frame
// comes), all under a session bus of their own, in a runtime folder and home
// of their own, as root or as a given account. Its processes form a process
// group that dropping the value ends, and each dies with its parent, so a
// test process that dies takes them along; its folders are removed. (No PID
// namespace of its own: PipeWire would not trust clients from outside it.)
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

class HeadlessMutter {
 public:
  using Options = HeadlessOptions;

  // Starts it and waits up to kStartLimitSeconds until mutter's ScreenCast answers on the
  // bus and its socket is there. Nothing (with the reason in `why`) when a
  // program is missing or it does not come up.
  static std::optional<HeadlessMutter> start(const Options& options, std::string* why = nullptr);

  HeadlessMutter(HeadlessMutter&& other) noexcept;
  HeadlessMutter& operator=(HeadlessMutter&&) = delete;
  HeadlessMutter(const HeadlessMutter&) = delete;
  ~HeadlessMutter();

  const std::filesystem::path& runtime_dir() const { return runtime_; }
  std::string wayland_display() const { return "wayland-pelm"; }
  std::filesystem::path wayland_socket() const { return runtime_ / wayland_display(); }
  std::string bus_address() const { return "unix:path=" + (runtime_ / "bus").string(); }
  // The environment of a client of this desktop.
  std::vector<std::pair<std::string, std::string>> client_environment() const;
  // Where its programs write their output.
  std::filesystem::path log_file() const { return base_ / "session.log"; }
  std::filesystem::path home() const { return base_ / "home"; }
  // The compositor's process (mutter) as this process sees it; 0 when gone.
  pid_t compositor_pid() const;
  // Kills the compositor alone, as a crash would.
  void kill_compositor() const;
  pid_t pid() const { return pid_; }

 private:
  HeadlessMutter() = default;
  void stop();
  pid_t pid_ = -1;
  std::filesystem::path base_;
  std::filesystem::path runtime_;
  bool own_runtime_ = false;
};

}  // namespace linux_host::wayland::testing
