// A real remote-control set-up on this machine for the live-session
// benchmarks: the demonstration (scripts/demo --built) in namespaces of its
// own brings up a desktop (Xvfb, or headless sway or mutter) with one of
// live_scene's scenes on it, the development backend, the machine service
// and, on the first request, the session agent; bench/support/live_operator.py inside plays the
// operator through the backend's control API and takes its orders from here. Everything it started
// ends with it: the demonstration's PID namespace goes when its first process does.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelm_bench {

struct LiveOptions {
  std::string build_dir;  // holds app/zedeviv and linux-host/programs
  std::string scene = "static";
  int fps = 30;
  std::string screen = "1280x720x24";
  // The operator program inside, relative to bench/support
  // (live_operator.py when empty). It speaks the same orders and events.
  std::string operator_script;
  // More NAME=VALUE entries for the demonstration's environment.
  std::vector<std::string> env;
  // The demonstration in a network namespace of its own (its loopback up),
  // for an operator that links it to another one.
  bool own_network = false;
  // The desktop: "x11" (Xvfb), "sway" or "mutter" (scripts/demo's
  // DEMO_DESKTOP).
  std::string desktop = "x11";
  // The cores (taskset's list) that the set-up runs on, and those of the
  // operator and the yardsticks' viewers; empty: wherever the system puts
  // them.
  std::string cores;
  std::string client_cores;
  // With `cores` set, the set-up also sees that many online processors
  // (/sys/devices/system/cpu/online in a mount namespace of its own), as a
  // machine with that many cores would show it; LIVE_ONLINE=host in the
  // environment turns that off, so that it sees the host's.
  bool online_as_cores = true;
};

// The cores of LIVE_CORES and LIVE_CLIENT_CORES, or these defaults.
std::string cores_from_environment(const char* name, const char* fallback);

// The processors of a list in taskset's and sysfs's form ("0,1", "0-3,6").
std::vector<int> cpu_list(const std::string& cores);

// How many processors `pid` sees online (what sysconf(_SC_NPROCESSORS_ONLN)
// answers it: the list of /sys/devices/system/cpu/online as its mount
// namespace shows it); -1 when that cannot be read.
int online_processors_of(pid_t pid);

// What /proc says of one process.
struct ProcSample {
  std::uint64_t rss_kib = 0;
  std::uint64_t anon_kib = 0;
  std::uint64_t file_kib = 0;
  std::uint64_t cpu_ticks = 0;  // utime + stime
  std::uint64_t threads = 0;
};
std::optional<ProcSample> sample_process(pid_t pid);
// Clock ticks per second of /proc's figures.
double ticks_per_second();

class LiveSession {
 public:
  // Starts the set-up and waits until the service reports the desktop's
  // login session; null with `why` set when it cannot.
  static std::unique_ptr<LiveSession> start(const LiveOptions& options, std::string* why);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // One order of live_operator.py: a remote-control session ("session",
  // also when the order names no "cmd"), a UIQL session ("uiql") or the
  // x11vnc yardstick ("vnc"). The hook is called with "streaming" when the
  // video came and with "held" when the hold ended, while the session still
  // runs. The operator's report, or nothing with `why` set.
  std::optional<boost::json::object> session(const boost::json::object& order,
                                             const std::function<void(std::string_view)>& hook,
                                             std::string* why);

  // Processes in the set-up's namespace: the session agent (role rc) and
  // the display server (the X server, sway or mutter); 0 when there is none.
  pid_t agent_pid() const;
  pid_t xserver_pid() const;
  // The desktop's own programs beside it that serve a screen cast
  // (PipeWire and WirePlumber under mutter); empty elsewhere.
  std::vector<pid_t> cast_helper_pids() const;
  pid_t scene_pid() const;
  // A process whose program has this file name; 0 when there is none.
  pid_t process_named(std::string_view name) const;
  // The session agent's log lines that contain `needle`, newest last.
  std::vector<std::string> agent_log_lines(std::string_view needle) const;
  // The demonstration's last output lines, for a failure's report.
  std::string recent_output() const;

  // Ends every set-up of this process at once, from a signal handler
  // (async-signal-safe): a benchmark that is interrupted leaves nothing
  // running, and with the processes go their namespaces.
  static void kill_all_from_signal();
  // Installs that for SIGINT, SIGTERM and SIGHUP; the signal then ends the
  // process as it would have.
  static void end_with_signals();

 private:
  LiveSession() = default;
  void read_loop();
  std::optional<boost::json::object> next_event(std::chrono::milliseconds limit);
  std::vector<pid_t> namespace_processes() const;
  pid_t find(const std::function<bool(const std::vector<std::string>&)>& match) const;

  std::string marks_;   // the scene's change times (LIVE_SCENE_MARKS)
  std::string online_;  // the online list bound over the set-up's, until bound
  std::string desktop_;
  pid_t demo_ = -1;
  int to_demo_ = -1;
  int from_demo_ = -1;
  std::string pid_namespace_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<boost::json::object> events_;
  std::deque<std::string> output_;
  bool ended_ = false;
};

}  // namespace pelm_bench
