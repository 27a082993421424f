// What the headless desktops of the tests (headless_mutter.hpp,
// headless_sway.hpp) share: the session's script run in a process group of
// its own (as an account, inside another process's mount namespace), ended
// with the whole group, and its programs found among the script's children.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  // The account to run as; the caller's own when empty.
  std::optional<std::pair<uid_t, gid_t>> as;
  // The runtime folder (made and removed by the caller when given; a fresh
  // one under /tmp otherwise).
  std::filesystem::path runtime_dir;
  // Runs inside the mount namespace of this process (for a folder that
  // only that namespace has), when not 0.
  pid_t mount_namespace_of = 0;
};

// A headless desktop's folders: a base under /tmp with a home in it, and
// the runtime folder (the one given, else one in the base), handed to the
// account.
struct SessionFolders {
  std::filesystem::path base;
  std::filesystem::path runtime;
  bool own_runtime = false;
};
std::optional<SessionFolders> make_session_folders(const char* prefix,
                                                   const HeadlessOptions& options,
                                                   std::string* why);
// Ends the session's group and removes its base folder; both are cleared.
void end_session(pid_t& pid, std::filesystem::path& base);

struct SessionScript {
  const char* script = nullptr;  // for /bin/sh -c, with `args` as $1...
  std::vector<std::string> args;
  std::optional<std::pair<uid_t, gid_t>> as;
  pid_t mount_namespace_of = 0;
  std::filesystem::path log;  // its standard output and error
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

// Starts it; the group's leader, or -1. The script dies with this process.
pid_t start_session_script(const SessionScript& s);

// How long a headless desktop is given to come up: mutter, PipeWire and
// WirePlumber take seconds on a loaded machine, and a slow start must not
// pass for a broken desktop.
inline constexpr int kStartLimitSeconds = 60;

// Waits up to `limit_s` seconds for `ready` to exist; false (with the log
// in `why`) when the script ended or the time ran out first. A script
// that ended has its `pid` set to -1.
bool wait_until_ready(pid_t& pid, const std::filesystem::path& ready,
                      const std::filesystem::path& log, int limit_s, std::string* why);

// Kills the whole group and waits until none of it is left.
void end_session_group(pid_t pid);

// The first process named `comm` among the descendants of `root` (a few
// levels deep: nsenter and setpriv take the script's own process); 0 when
// there is none.
pid_t descendant_named(pid_t root, std::string_view comm);

// A log as a failure shows it: whole, or its start and its end.
std::string log_excerpt(const std::filesystem::path& log);

}  // namespace linux_host::wayland::testing
