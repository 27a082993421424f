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

std::optional<SessionFolders> make_session_folders(const char* prefix,
                                                   const HeadlessOptions& options,
                                                   std::string* why) {
  auto fail = [&](const char* text) -> std::optional<SessionFolders> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
  SessionFolders f;
  f.base = tmpl;
  f.own_runtime = options.runtime_dir.empty();
  f.runtime = f.own_runtime ? f.base / "runtime" : options.runtime_dir;
  std::error_code ec;
  fs::create_directories(f.base / "home", ec);
  if (f.own_runtime) fs::create_directories(f.runtime, ec);
  ::chmod(f.base.c_str(), 0755);
  if (options.as) {
    for (const fs::path& p : {f.base, f.base / "home", f.runtime}) {
      if (p == f.runtime && !f.own_runtime) continue;
      if (::chown(p.c_str(), options.as->first, options.as->second) != 0) {
        fs::remove_all(f.base, ec);
        return fail("cannot hand the folders to the account");
      }
    }
  }
  if (f.own_runtime) ::chmod(f.runtime.c_str(), 0700);
  return f;
}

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

void end_session(pid_t& pid, fs::path& base) {
  end_session_group(pid);
  pid = -1;
  if (!base.empty()) {
    std::error_code ec;
    fs::remove_all(base, ec);
    base.clear();
  }
}

pid_t start_session_script(const SessionScript& s) {
  std::vector<std::string> args;
  if (s.mount_namespace_of != 0) {
    args = {"/usr/bin/nsenter",
            "--mount=/proc/" + std::to_string(s.mount_namespace_of) + "/ns/mnt"};
  }
  if (s.as) {
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(s.as->first),
                             "--regid=" + std::to_string(s.as->second), "--clear-groups",
                             "--pdeathsig", "KILL"});
  }
  args.insert(args.end(), {"/bin/sh", "-c", s.script, "sh"});
  args.insert(args.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

bool wait_until_ready(pid_t& pid, const fs::path& ready, const fs::path& log, int limit_s,
                      std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(ready)) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      if (why != nullptr) *why = "the headless desktop ended; its log:\n" + log_excerpt(log);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (why != nullptr) {
    *why = "the headless desktop did not come up in " + std::to_string(limit_s) + " s; its log:\n" +
           log_excerpt(log);
  }
  return false;
}

void end_session_group(pid_t pid) {
  if (pid <= 0) return;
  // The whole process group: the script and every program it started,
  // waited for until none is left (an account can go only then).
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 250 && ::kill(-pid, 0) == 0; ++i) {
    ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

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

std::string log_excerpt(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  constexpr std::size_t kHead = 3000, kTail = 5000;
  if (text.size() <= kHead + kTail) return text;
  return text.substr(0, kHead) + "\n[... " + std::to_string(text.size() - kHead - kTail) +
         " bytes ...]\n" + text.substr(text.size() - kTail);
}

}  // namespace linux_host::wayland::testing
