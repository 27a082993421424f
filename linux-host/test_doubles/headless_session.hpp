// What the headless desktops of the tests (headless_mutter.hpp,
// headless_kwin.hpp, headless_sway.hpp) share: a base folder under /tmp with
// the session's home and (unless one is given) its runtime folder, handed to
// the account it runs as; the session's script, run in a process group of
// its own (as that account, inside another process's mount namespace when
// asked), with the environment every compositor gets and, where the
// compositor wants one, a session bus with PipeWire and WirePlumber; the
// wait until the script says the desktop is ready, with the log when it does
// not come up; and the end of the whole group with the folders removed when
// the value goes, also after a failed start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace linux_host::wayland::testing {

// One monitor of a headless desktop: its mode in pixels and its scale (its
// size in the desktop's logical space is the mode divided by the scale).
// On mutter the scale must be one that mutter offers for the mode (2 for
// 2560x1440, not 1.5).
struct HeadlessMonitor {
  int width = 1280;
  int height = 720;
  double scale = 1.0;
  bool primary = false;
};

// How a headless desktop is started.
struct HeadlessOptions {
  // One monitor of this size, unless `monitors` says more.
  int width = 1280;
  int height = 720;
  // The monitors side by side from left to right in this order, their top
  // edges at 0, the first primary unless another is; empty: one monitor of
  // width x height at scale 1.
  std::vector<HeadlessMonitor> monitors;
  // The session also has the accessibility bus (at-spi-bus-launcher) and a
  // sound server (PulseAudio with a null sink), as a desktop session has
  // them (headless mutter only).
  bool accessibility_and_sound = false;
  // The account to run as; the caller's own when empty.
  std::optional<std::pair<uid_t, gid_t>> as;
  // The runtime folder (made and removed by the caller when given; a fresh
  // one under /tmp otherwise).
  std::filesystem::path runtime_dir;
  // Runs inside the mount namespace of this process (for a folder that
  // only that namespace has), when not 0.
  pid_t mount_namespace_of = 0;
};

// The monitors of `options`: those it names, else one of its size.
std::vector<HeadlessMonitor> monitors_of(const HeadlessOptions& options);
// Where each of them lies in the logical space: x of its left edge, its
// logical width and height (rounded as the compositors round them).
struct MonitorPlace {
  int x = 0;
  int width = 0;
  int height = 0;
};
std::vector<MonitorPlace> places_of(const std::vector<HeadlessMonitor>& monitors);

// How long a headless desktop is given to come up: mutter, PipeWire and
// WirePlumber take seconds on a loaded machine, and a slow start must not
// pass for a broken desktop.
inline constexpr int kStartLimitSeconds = 60;

// What one compositor adds to the start every headless desktop shares.
struct CompositorRecipe {
  // Names the base folder (/tmp/pelm-<name>-XXXXXX).
  const char* name = "";
  // The compositor's process name, as compositor_pid() looks for it.
  const char* compositor = "";
  // The programs it needs (setpriv, and with `session_bus` the bus's,
  // PipeWire's and WirePlumber's, are needed by all).
  std::vector<const char*> tools;
  // Why it must be given an account when the caller is root; nullptr when
  // it runs as root too.
  const char* refuses_root = nullptr;
  // Whether the session has a bus of its own: its address is in the
  // clients' environment, and the script starts it with `session_bus`.
  bool session_bus = false;
  // The compositor's part of the session's script (for /bin/sh, its
  // arguments `args` as $1...). It runs with the session's environment
  // exported (HOME, the XDG folders in the private home, XDG_RUNTIME_DIR)
  // and $base, $rt and these functions set:
  //   $own PROGRAM...      runs a program that dies with the script
  //   wait_socket PATH N   waits up to N times 50 ms for the socket PATH
  //   session_bus          starts the bus, PipeWire and WirePlumber
  //   ready NAME           says the desktop is up, its socket named NAME
  // After it the script waits for its programs.
  std::string script;
  std::vector<std::string> args;
  // Variables of the session that its clients get too (after the socket's
  // and the bus's).
  std::vector<std::pair<std::string, std::string>> client_environment;
  int limit_s = kStartLimitSeconds;
};

// A headless desktop started from a recipe. Moving it moves the session;
// dropping it ends the session's process group and removes its folders.
class HeadlessDesktop {
 public:
  HeadlessDesktop(HeadlessDesktop&& other) noexcept;
  HeadlessDesktop& operator=(HeadlessDesktop&&) = delete;
  HeadlessDesktop(const HeadlessDesktop&) = delete;
  ~HeadlessDesktop();

  const std::filesystem::path& runtime_dir() const { return runtime_; }
  // The socket's name in the runtime folder ("wayland-pelm", "wayland-1").
  const std::string& wayland_display() const { return display_; }
  std::filesystem::path wayland_socket() const { return runtime_ / display_; }
  // The environment of a client of this desktop.
  std::vector<std::pair<std::string, std::string>> client_environment() const;
  // Where its programs write their output.
  std::filesystem::path log_file() const { return base_ / "session.log"; }
  std::filesystem::path home() const { return base_ / "home"; }
  // The compositor's process as this process sees it; 0 when gone.
  pid_t compositor_pid() const;
  // Kills the compositor alone, as a crash would.
  void kill_compositor() const;
  // The session's script, the leader of its process group.
  pid_t pid() const { return pid_; }

 protected:
  HeadlessDesktop() = default;
  // Starts the session of `recipe` as `options` say and waits up to the
  // recipe's limit until its script says it is ready. `prepare` puts the
  // compositor's files into the base folder first (the account's own by
  // then) and says what went wrong, or "". False, with the reason (and the
  // session's log when it ran) in `why`, when a program is missing or the
  // desktop does not come up; what was started goes with the value.
  bool launch(const CompositorRecipe& recipe, const HeadlessOptions& options,
              const std::function<std::string(const std::filesystem::path& base)>& prepare,
              std::string* why);
  // The session bus's address (of a recipe with `session_bus`).
  std::string bus_address() const { return "unix:path=" + (runtime_ / "bus").string(); }
  const std::filesystem::path& base() const { return base_; }

 private:
  void stop();
  pid_t pid_ = -1;
  std::filesystem::path base_;
  std::filesystem::path runtime_;
  std::string display_;
  const char* compositor_ = "";
  bool session_bus_ = false;
  std::vector<std::pair<std::string, std::string>> extra_environment_;
};

// A log as a failure shows it: whole, or its start and its end.
std::string log_excerpt(const std::filesystem::path& log);

}  // namespace linux_host::wayland::testing
