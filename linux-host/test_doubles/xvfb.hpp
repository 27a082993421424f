// A private X server for tests and benchmarks: Xvfb on a display number it
// picks itself (-displayfd), never the developer's own display. The server
// keeps its state between clients (-noreset), so that monitors set up with
// `xrandr --setmonitor` stay. Dropping the value kills and reaps it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace linux_host::display::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of width x height at depth 24 and waits up to
  // 30 s for it to accept clients. Nothing (with the reason and the server's
  // log in `why`) when the program is missing or does not come up.
  static std::optional<XvfbServer> start(int width, int height, std::string* why = nullptr);
  // The same on a display number far above those that -displayfd hands out,
  // for a test that stops its server and must not meet another test's server
  // under the freed number.
  static std::optional<XvfbServer> start_apart(int width, int height, std::string* why = nullptr);
  // The same as start with more arguments for the server, e.g. "-extension"
  // and "DAMAGE" for a server without that extension.
  static std::optional<XvfbServer> start_with(int width, int height,
                                              const std::vector<std::string>& extra,
                                              std::string* why = nullptr);

  XvfbServer(XvfbServer&& other) noexcept;
  XvfbServer& operator=(XvfbServer&& other) noexcept;
  XvfbServer(const XvfbServer&) = delete;
  ~XvfbServer();

  // ":N"
  const std::string& display_name() const { return name_; }

  // Runs a program (searched in PATH) with DISPLAY set to this server and
  // waits for it; true when it exits with status 0.
  bool run(const std::vector<std::string>& argv) const;

 private:
  void stop();
  static std::optional<XvfbServer> launch(int width, int height, int display, std::string* why,
                                          const std::vector<std::string>& extra = {});
  XvfbServer(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

// Sets DISPLAY for this process for the life of the guard (restoring the old
// value after).
class DisplayEnv {
 public:
  explicit DisplayEnv(const std::string& name);
  ~DisplayEnv();
  DisplayEnv(const DisplayEnv&) = delete;
  DisplayEnv& operator=(const DisplayEnv&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace linux_host::display::testing
