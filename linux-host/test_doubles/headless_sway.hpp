// A private wlroots desktop for tests: headless sway (its software renderer,
// no input devices, the outputs the options lay out, no bar, no Xwayland) in a
// runtime folder and home of its own, as a given account (sway refuses to
// run as root). Its processes form a process group that dropping the value
// ends, and each dies with its parent; its folders are removed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

class HeadlessSway {
 public:
  using Options = HeadlessOptions;

  // Starts it and waits up to kStartLimitSeconds until its socket is there. Nothing (with
  // the reason in `why`) when sway is missing or does not come up.
  static std::optional<HeadlessSway> start(const Options& options, std::string* why = nullptr);

  HeadlessSway(HeadlessSway&& other) noexcept;
  HeadlessSway& operator=(HeadlessSway&&) = delete;
  HeadlessSway(const HeadlessSway&) = delete;
  ~HeadlessSway();

  const std::filesystem::path& runtime_dir() const { return runtime_; }
  // The socket's name in the runtime folder ("wayland-1", ...).
  const std::string& wayland_display() const { return display_; }
  std::filesystem::path wayland_socket() const { return runtime_ / display_; }
  // The environment of a client of this desktop.
  std::vector<std::pair<std::string, std::string>> client_environment() const;
  std::filesystem::path log_file() const { return base_ / "session.log"; }
  std::filesystem::path home() const { return base_ / "home"; }
  // The compositor's process (sway) as this process sees it; 0 when gone.
  pid_t compositor_pid() const;
  // Kills the compositor alone, as a crash would.
  void kill_compositor() const;

 private:
  HeadlessSway() = default;
  void stop();
  pid_t pid_ = -1;
  std::filesystem::path base_;
  std::filesystem::path runtime_;
  std::string display_;
  bool own_runtime_ = false;
};

}  // namespace linux_host::wayland::testing
