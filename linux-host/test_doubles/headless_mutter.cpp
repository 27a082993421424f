#include "linux-host/test_doubles/headless_mutter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The session's first process: the bus, PipeWire, WirePlumber and mutter,
// and "ready" once mutter's ScreenCast answers. Its own settings stay in
// memory and its state in the private home. Each program dies with the
// script (setpriv's parent-death signal), the script with the test.
constexpr const char* kScript = R"(
set -u
base=$1 rt=$2 size=$3
export HOME="$base/home" XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$base/home/.config"
export XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus"
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_ID XDG_SESSION_TYPE
own="setpriv --pdeathsig KILL"
$own dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
for i in $(seq 100); do [ -S "$rt/bus" ] && break; sleep 0.05; done
$own pipewire &
for i in $(seq 100); do [ -S "$rt/pipewire-0" ] && break; sleep 0.05; done
$own wireplumber &
$own mutter --headless --virtual-monitor "$size" --wayland --no-x11 --wayland-display wayland-pelm &
for i in $(seq 400); do
  if [ -S "$rt/wayland-pelm" ] && dbus-send --session --print-reply \
      --dest=org.gnome.Mutter.ScreenCast /org/gnome/Mutter/ScreenCast \
      org.freedesktop.DBus.Properties.Get string:org.gnome.Mutter.ScreenCast \
      string:Version >/dev/null 2>&1; then
    : > "$base/ready"; break
  fi
  sleep 0.05
done
wait
)";

}  // namespace

std::optional<HeadlessMutter> HeadlessMutter::start(const Options& options, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<HeadlessMutter> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  for (const char* tool : {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                           "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/setpriv"}) {
    if (!fs::exists(tool)) return fail(std::string("no ") + tool);
  }
  char tmpl[] = "/tmp/pelm-mutter-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("mkdtemp failed");
  HeadlessMutter m;
  m.base_ = tmpl;
  m.own_runtime_ = options.runtime_dir.empty();
  m.runtime_ = m.own_runtime_ ? m.base_ / "runtime" : options.runtime_dir;
  std::error_code ec;
  fs::create_directories(m.base_ / "home", ec);
  if (m.own_runtime_) fs::create_directories(m.runtime_, ec);
  ::chmod(m.base_.c_str(), 0755);
  if (options.as) {
    for (const fs::path& p : {m.base_, m.base_ / "home", m.runtime_}) {
      if (p == m.runtime_ && !m.own_runtime_) continue;
      if (::chown(p.c_str(), options.as->first, options.as->second) != 0) {
        return fail("cannot hand the folders to the account");
      }
    }
  }
  if (m.own_runtime_) ::chmod(m.runtime_.c_str(), 0700);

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
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  args.insert(args.end(),
              {"/bin/sh", "-c", kScript, "sh", m.base_.string(), m.runtime_.string(), size});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path log = m.log_file();
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  m.pid_ = ::fork();
  if (m.pid_ < 0) return fail("fork failed");
  if (m.pid_ == 0) {
    // The namespace goes with the test, also when the test dies.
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
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(m.base_ / "ready")) return m;
    if (::waitpid(m.pid_, nullptr, WNOHANG) == m.pid_) {
      m.pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return fail("the headless desktop ended: " + text.substr(0, 2000));
    }
    std::this_thread::sleep_for(50ms);
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return fail("mutter did not come up in 20 s: " + text.substr(0, 2000));
}

HeadlessMutter::HeadlessMutter(HeadlessMutter&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      base_(std::exchange(o.base_, {})),
      runtime_(std::move(o.runtime_)),
      own_runtime_(o.own_runtime_) {}

HeadlessMutter::~HeadlessMutter() { stop(); }

void HeadlessMutter::stop() {
  if (pid_ > 0) {
    // The whole process group: the script and every program it started,
    // waited for until none is left (an account can go only then).
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    for (int i = 0; i < 250 && ::kill(-pid_, 0) == 0; ++i) {
      ::kill(-pid_, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }
  if (!base_.empty()) {
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_.clear();
  }
}

std::vector<std::pair<std::string, std::string>> HeadlessMutter::client_environment() const {
  return {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"WAYLAND_DISPLAY", wayland_display()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
          {"XDG_SESSION_TYPE", "wayland"}};
}

pid_t HeadlessMutter::compositor_pid() const {
  // mutter is one of the script's children (nsenter, when it is in front,
  // and setpriv take the script's process).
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
  std::vector<pid_t> level{pid_};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<pid_t> next;
    for (const pid_t p : level) {
      for (const pid_t c : children(p)) {
        if (comm(c) == "mutter") return c;
        next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return 0;
}

void HeadlessMutter::kill_compositor() const {
  if (const pid_t p = compositor_pid(); p > 0) ::kill(p, SIGKILL);
}

}  // namespace linux_host::wayland::testing
