#include "linux-host/test_doubles/headless_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What every session's script begins with: $1 the base folder, $2 the
// runtime folder, the compositor's own arguments after them. The private
// home holds the session's settings and state; nothing of the test's own
// desktop reaches it. Each program started with $own dies with the script
// (setpriv's parent-death signal), the script with the test.
constexpr const char* kPrelude = R"(
set -u
base=$1 rt=$2
shift 2
export HOME="$base/home" XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$base/home/.config"
export XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET XDG_SESSION_ID XDG_SESSION_TYPE SWAYSOCK
unset QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
own="setpriv --pdeathsig KILL"
wait_socket() {
  for i in $(seq "$2"); do [ -S "$1" ] && return 0; sleep 0.05; done
  return 1
}
session_bus() {
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus"
  $own dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
  wait_socket "$rt/bus" 100
  $own pipewire &
  wait_socket "$rt/pipewire-0" 100
  $own wireplumber &
}
ready() { printf '%s\n' "$1" > "$base/ready.new" && mv "$base/ready.new" "$base/ready"; }
)";

// A base under /tmp with a home in it, and the runtime folder (the one
// given, else one in the base), handed to the account. Empty (with the
// reason in `why`) when they cannot be made.
struct Folders {
  fs::path base;
  fs::path runtime;
};
std::optional<Folders> make_folders(const char* name, const HeadlessOptions& options,
                                    std::string* why) {
  std::string tmpl = std::string("/tmp/pelm-") + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "mkdtemp failed";
    return std::nullopt;
  }
  Folders f{tmpl, options.runtime_dir};
  const bool own_runtime = options.runtime_dir.empty();
  if (own_runtime) f.runtime = f.base / "runtime";
  std::error_code ec;
  fs::create_directories(f.base / "home", ec);
  if (own_runtime) fs::create_directories(f.runtime, ec);
  ::chmod(f.base.c_str(), 0755);
  if (options.as) {
    std::vector<fs::path> theirs{f.base, f.base / "home"};
    if (own_runtime) theirs.push_back(f.runtime);
    for (const fs::path& p : theirs) {
      if (::chown(p.c_str(), options.as->first, options.as->second) != 0) {
        fs::remove_all(f.base, ec);
        *why = "cannot hand the folders to the account";
        return std::nullopt;
      }
    }
  }
  if (own_runtime) ::chmod(f.runtime.c_str(), 0700);
  return f;
}

// Starts `script` (for /bin/sh -c, with `args` as $1...) in a process group
// of its own, its output in `log`; the group's leader, or -1. The script
// dies with this process.
pid_t start_script(const std::string& script, const std::vector<std::string>& script_args,
                   const HeadlessOptions& options, const fs::path& log) {
  std::vector<std::string> args;
  if (options.mount_namespace_of != 0) {
    args = {"/usr/bin/nsenter",
            "--mount=/proc/" + std::to_string(options.mount_namespace_of) + "/ns/mnt"};
  }
  if (options.as) {
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(options.as->first),
                             "--regid=" + std::to_string(options.as->second), "--clear-groups",
                             "--pdeathsig", "KILL"});
  }
  args.insert(args.end(), {"/bin/sh", "-c", script, "sh"});
  args.insert(args.end(), script_args.begin(), script_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The session goes with the test, also when the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (fd >= 0) ::close(fd);
  return pid;
}

// Waits up to `limit_s` seconds for `ready` to exist; false (with the log
// in `why`) when the script ended or the time ran out first. A script
// that ended has its `pid` set to -1.
bool wait_until_ready(pid_t& pid, const fs::path& ready, const fs::path& log, int limit_s,
                      std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(ready)) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      *why = "the headless desktop ended; its log:\n" + log_excerpt(log);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  *why = "the headless desktop did not come up in " + std::to_string(limit_s) + " s; its log:\n" +
         log_excerpt(log);
  return false;
}

// Kills the whole group and waits until none of it is left.
void end_group(pid_t pid) {
  if (pid <= 0) return;
  // The script and every program it started, waited for until none is
  // left (an account can go only then).
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 250 && ::kill(-pid, 0) == 0; ++i) {
    ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

// The first process named `comm` among the descendants of `root` (a few
// levels deep: nsenter and setpriv take the script's own process); 0 when
// there is none.
pid_t descendant_named(pid_t root, std::string_view name) {
  auto children = [](pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  };
  auto comm = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    in >> c;
    return c;
  };
  std::vector<pid_t> level{root};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<pid_t> next;
    for (const pid_t p : level) {
      for (const pid_t c : children(p)) {
        if (comm(c) == name) return c;
        next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return 0;
}

}  // namespace

std::vector<HeadlessMonitor> monitors_of(const HeadlessOptions& options) {
  if (!options.monitors.empty()) return options.monitors;
  return {HeadlessMonitor{options.width, options.height, 1.0, true}};
}

std::vector<MonitorPlace> places_of(const std::vector<HeadlessMonitor>& monitors) {
  std::vector<MonitorPlace> out;
  int x = 0;
  for (const HeadlessMonitor& m : monitors) {
    const double scale = m.scale > 0 ? m.scale : 1.0;
    const MonitorPlace p{x, static_cast<int>(std::lround(m.width / scale)),
                         static_cast<int>(std::lround(m.height / scale))};
    out.push_back(p);
    x += p.width;
  }
  return out;
}

bool HeadlessDesktop::launch(const CompositorRecipe& recipe, const HeadlessOptions& options,
                             const std::function<std::string(const fs::path& base)>& prepare,
                             std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  std::vector<const char*> tools = recipe.tools;
  tools.push_back("/usr/bin/setpriv");
  if (recipe.session_bus) {
    tools.insert(tools.end(),
                 {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber"});
  }
  for (const char* tool : tools) {
    if (!fs::exists(tool)) {
      *why = std::string("no ") + tool;
      return false;
    }
  }
  if (recipe.refuses_root != nullptr && !options.as && ::geteuid() == 0) {
    *why = recipe.refuses_root;
    return false;
  }
  auto folders = make_folders(recipe.name, options, why);
  if (!folders) return false;
  base_ = folders->base;
  runtime_ = folders->runtime;
  compositor_ = recipe.compositor;
  session_bus_ = recipe.session_bus;
  extra_environment_ = recipe.client_environment;
  if (prepare) {
    if (std::string problem = prepare(base_); !problem.empty()) {
      *why = std::move(problem);
      return false;
    }
  }
  std::vector<std::string> args{base_.string(), runtime_.string()};
  args.insert(args.end(), recipe.args.begin(), recipe.args.end());
  pid_ =
      start_script(std::string(kPrelude) + recipe.script + "\nwait\n", args, options, log_file());
  if (pid_ < 0) {
    *why = "fork failed";
    return false;
  }
  if (!wait_until_ready(pid_, base_ / "ready", log_file(), recipe.limit_s, why)) return false;
  std::ifstream in(base_ / "ready");
  std::getline(in, display_);
  return true;
}

HeadlessDesktop::HeadlessDesktop(HeadlessDesktop&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      base_(std::exchange(o.base_, {})),
      runtime_(std::move(o.runtime_)),
      display_(std::move(o.display_)),
      compositor_(o.compositor_),
      session_bus_(o.session_bus_),
      extra_environment_(std::move(o.extra_environment_)) {}

HeadlessDesktop::~HeadlessDesktop() { stop(); }

void HeadlessDesktop::stop() {
  end_group(pid_);
  pid_ = -1;
  if (!base_.empty()) {
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_.clear();
  }
}

std::vector<std::pair<std::string, std::string>> HeadlessDesktop::client_environment() const {
  std::vector<std::pair<std::string, std::string>> env{{"XDG_RUNTIME_DIR", runtime_.string()},
                                                       {"WAYLAND_DISPLAY", display_}};
  if (session_bus_) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address());
  env.insert(env.end(), extra_environment_.begin(), extra_environment_.end());
  env.emplace_back("XDG_SESSION_TYPE", "wayland");
  return env;
}

pid_t HeadlessDesktop::compositor_pid() const {
  return pid_ > 0 ? descendant_named(pid_, compositor_) : 0;
}

void HeadlessDesktop::kill_compositor() const {
  if (const pid_t p = compositor_pid(); p > 0) ::kill(p, SIGKILL);
}

std::string log_excerpt(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  constexpr std::size_t kHead = 3000, kTail = 5000;
  if (text.size() <= kHead + kTail) return text;
  return text.substr(0, kHead) + "\n[... " + std::to_string(text.size() - kHead - kTail) +
         " bytes ...]\n" + text.substr(text.size() - kTail);
}

}  // namespace linux_host::wayland::testing
