#include "bench/support/live_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pelm-base/tests/support/proc_text.hpp"

extern char** environ;

namespace pelm_bench {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Sets up made by this process so far: each has its own marks file.
std::atomic<int> g_marks{0};

// The process groups of the set-ups running now (0: a free slot), for a
// signal handler.
constexpr std::size_t kMaxRunning = 16;
std::atomic<pid_t> g_running[kMaxRunning];

void track(pid_t group) {
  for (auto& slot : g_running) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void untrack(pid_t group) {
  for (auto& slot : g_running) {
    pid_t mine = group;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void on_signal(int sig) {
  LiveSession::kill_all_from_signal();
  signal(sig, SIG_DFL);
  raise(sig);
}

using pelm_base::test_support::nul_split;
using pelm_base::test_support::read_all;
using pelm_base::test_support::status_number;

std::string link_of(const fs::path& p) {
  std::error_code ec;
  auto target = fs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<ProcSample> sample_process(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  const std::string status = read_all(dir / "status");
  const std::string stat = read_all(dir / "stat");
  const auto close = stat.rfind(')');
  if (status.empty() || close == std::string::npos) return std::nullopt;
  // Fields after the command's name: state is the 3rd, utime the 14th and
  // stime the 15th of the whole line.
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return std::nullopt;
  ProcSample s;
  s.rss_kib = status_number(status, "VmRSS");
  s.anon_kib = status_number(status, "RssAnon");
  s.file_kib = status_number(status, "RssFile");
  s.threads = status_number(status, "Threads");
  s.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return s;
}

double ticks_per_second() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::vector<int> cpu_list(const std::string& cores) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < cores.size()) {
    const std::size_t end = std::min(cores.find(',', at), cores.size());
    const std::string part = cores.substr(at, end - at);
    const std::size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) out.push_back(c);
    at = end + 1;
  }
  return out;
}

int online_processors_of(pid_t pid) {
  std::string list =
      read_all("/proc/" + std::to_string(pid) + "/root/sys/devices/system/cpu/online");
  while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) list.pop_back();
  return list.empty() ? -1 : static_cast<int>(cpu_list(list).size());
}

std::unique_ptr<LiveSession> LiveSession::start(const LiveOptions& options, std::string* why) {
  const fs::path here = fs::path(PELM_SOURCE_DIR);
  const fs::path scene = fs::path(PELM_LIVE_SCENE);
  if (!fs::exists(fs::path(options.build_dir) / "app" / "zedeviv")) {
    *why = "no zedeviv in " + options.build_dir;
    return nullptr;
  }
  // LIVE_ONLINE: "cores" (the default) or "host" (below).
  const char* online_setting = std::getenv("LIVE_ONLINE");
  const std::string online_mode = online_setting != nullptr ? online_setting : "";
  if (!online_mode.empty() && online_mode != "host" && online_mode != "cores") {
    *why = "LIVE_ONLINE is \"" + online_mode + "\"; it may be \"cores\" (the default) or \"host\"";
    return nullptr;
  }
  // A demonstration that ended is told so by the failed write, which then
  // reports what it printed, rather than by the signal, which ends the run.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LiveSession> s(new LiveSession());
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *why = "pipe";
    return nullptr;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("DEMO_") || v.starts_with("PELM_")) continue;
    env.emplace_back(v);
  }
  const std::string operator_script =
      options.operator_script.empty() ? "live_operator.py" : options.operator_script;
  const std::string pin =
      options.client_cores.empty() ? "" : "/usr/bin/taskset -c " + options.client_cores + " ";
  env.push_back("DEMO_OPERATOR=" + pin + "/usr/bin/python3 " +
                (here / "bench" / "support" / operator_script).string());
  for (const auto& e : options.env) env.push_back(e);
  // The scene notes its changes here; the operator times their arrival.
  s->marks_ = (fs::temp_directory_path() /
               ("pelm-live-marks-" + std::to_string(getpid()) + "-" + std::to_string(++g_marks)))
                  .string();
  env.push_back("LIVE_SCENE_MARKS=" + s->marks_);
  // The scene's own settings go with its command: a Wayland desktop's
  // programs start with an environment of their own.
  std::string scene_env = "LIVE_SCENE_MARKS=" + s->marks_ + " ";
  for (const auto& e : options.env) {
    if (e.starts_with("LIVE_SCENE_")) scene_env += e + " ";
  }
  const bool wayland = options.desktop != "x11";
  env.push_back("DEMO_DESKTOP_APP=" + scene_env + scene.string() + (wayland ? " --wayland " : " ") +
                options.scene + " " + std::to_string(options.fps));
  env.push_back("DEMO_SCREEN=" + options.screen);
  env.push_back("DEMO_DESKTOP=" + options.desktop);
  s->desktop_ = options.desktop;
  env.push_back("NO_COLOR=1");
  std::vector<std::string> args{"/bin/bash", (here / "scripts" / "demo").string(), "--built",
                                options.build_dir};
  if (!options.cores.empty()) {
    args.insert(args.begin(), {"/usr/bin/taskset", "-c", options.cores});
  }
  // Pinned to N cores, the set-up is shown a machine of N online
  // processors: programs that size their threads from the online count
  // (sysconf(_SC_NPROCESSORS_ONLN), which reads this file) then lay
  // themselves out as on such a machine, not for the host's count on N
  // cores. The list is bound over the file in a mount namespace of the
  // set-up's own, which ends with its processes; the file goes once bound.
  const std::size_t given = cpu_list(options.cores).size();
  if (given > 0 && options.online_as_cores && online_mode != "host" && geteuid() == 0) {
    s->online_ = (fs::temp_directory_path() / ("pelm-live-online-" + std::to_string(getpid()) +
                                               "-" + std::to_string(g_marks.load())))
                     .string();
    std::ofstream(s->online_) << (given == 1 ? std::string("0") : "0-" + std::to_string(given - 1))
                              << "\n";
    args.insert(args.begin(),
                {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 "f=$1; shift; mount --bind \"$f\" /sys/devices/system/cpu/online; rc=$?; "
                 "rm -f \"$f\"; [ $rc -eq 0 ] && exec \"$@\"; "
                 "echo 'cannot bind the online processors' >&2; exit 1",
                 "online", s->online_});
  }
  if (options.own_network) {
    // Each step execs the next, so the process started here is still the
    // demonstration's first one.
    args.insert(args.begin(), {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                               "ip link set lo up && exec \"$0\" \"$@\""});
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&s->demo_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    s->demo_ = -1;
    *why = "cannot start scripts/demo";
    return nullptr;
  }
  track(s->demo_);
  s->to_demo_ = in[1];
  s->from_demo_ = out[0];
  s->reader_ = std::thread([p = s.get()] { p->read_loop(); });
  auto ready = s->next_event(120s);
  if (!ready || ready->at("event").as_string() != "ready") {
    *why = "the set-up did not come up: " +
           (ready ? json::serialize(*ready) : std::string("no answer")) + "\n" + s->recent_output();
    return nullptr;
  }
  // The demonstration's first process is unshare, its child the namespace's
  // first process.
  const std::string children = read_all("/proc/" + std::to_string(s->demo_) + "/task/" +
                                        std::to_string(s->demo_) + "/children");
  const pid_t init = static_cast<pid_t>(std::strtol(children.c_str(), nullptr, 10));
  s->pid_namespace_ = link_of("/proc/" + std::to_string(init) + "/ns/pid");
  if (s->pid_namespace_.empty() || s->pid_namespace_ == link_of("/proc/self/ns/pid")) {
    *why = "the demonstration has no PID namespace of its own";
    return nullptr;
  }
  return s;
}

LiveSession::~LiveSession() {
  if (to_demo_ >= 0) {
    (void)write_all(to_demo_, "{\"cmd\":\"bye\"}\n");
    close(to_demo_);
  }
  if (demo_ > 0) {
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 600 && !exited; ++i) {
      exited = waitpid(demo_, &status, WNOHANG) == demo_;
      if (!exited) std::this_thread::sleep_for(50ms);
    }
    if (!exited) {
      // The namespace's first process takes every other one with it.
      for (pid_t pid : namespace_processes()) kill(pid, SIGKILL);
      kill(-demo_, SIGKILL);
      waitpid(demo_, &status, 0);
    }
  }
  if (demo_ > 0) untrack(demo_);
  if (reader_.joinable()) reader_.join();
  if (from_demo_ >= 0) close(from_demo_);
  std::error_code ignored;
  if (!marks_.empty()) fs::remove(marks_, ignored);
  if (!online_.empty()) fs::remove(online_, ignored);
}

void LiveSession::read_loop() {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(from_demo_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      if (line.starts_with("@live ")) {
        boost::system::error_code ec;
        auto v = json::parse(line.substr(6), ec);
        if (!ec && v.is_object()) events_.push_back(std::move(v.as_object()));
      } else {
        output_.push_back(std::move(line));
        if (output_.size() > 60) output_.pop_front();
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<json::object> LiveSession::next_event(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return !events_.empty() || ended_; })) return std::nullopt;
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<json::object> LiveSession::session(const json::object& order,
                                                 const std::function<void(std::string_view)>& hook,
                                                 std::string* why) {
  json::object o = order;
  if (!o.contains("cmd")) o["cmd"] = "session";
  const std::string cmd(o.at("cmd").as_string());
  if (!write_all(to_demo_, json::serialize(o) + "\n")) {
    *why = "the operator is gone";
    return std::nullopt;
  }
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(
      1000 * (90 + (o.contains("seconds") ? o.at("seconds").to_number<double>() : 0))));
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto e = next_event(std::max(left, 0ms));
    if (!e) {
      *why = "no answer from the operator\n" + recent_output();
      return std::nullopt;
    }
    const std::string kind(e->at("event").as_string());
    if (kind == cmd) return e;
    if (kind == "error") {
      *why = std::string(e->at("error").as_string()) + "\n" + recent_output();
      return std::nullopt;
    }
    if (hook) hook(kind);
  }
}

std::vector<pid_t> LiveSession::namespace_processes() const {
  std::vector<pid_t> out;
  if (pid_namespace_.empty()) return out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (link_of(e.path() / "ns" / "pid") != pid_namespace_) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

pid_t LiveSession::find(const std::function<bool(const std::vector<std::string>&)>& match) const {
  for (pid_t pid : namespace_processes()) {
    const auto args = nul_split(read_all("/proc/" + std::to_string(pid) + "/cmdline"));
    if (!args.empty() && match(args)) return pid;
  }
  return 0;
}

pid_t LiveSession::agent_pid() const {
  return find([](const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "agent") return false;
    for (const auto& a : args) {
      if (a == "--role=rc") return true;
    }
    return false;
  });
}

pid_t LiveSession::xserver_pid() const {
  const std::string name = desktop_ == "x11" ? "Xvfb" : desktop_;
  return find(
      [&](const std::vector<std::string>& args) { return fs::path(args[0]).filename() == name; });
}

std::vector<pid_t> LiveSession::cast_helper_pids() const {
  std::vector<pid_t> out;
  if (desktop_ != "mutter") return out;
  for (const char* name : {"pipewire", "wireplumber"}) {
    if (const pid_t pid = process_named(name); pid > 0) out.push_back(pid);
  }
  return out;
}

std::string cores_from_environment(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

pid_t LiveSession::process_named(std::string_view name) const {
  return find([name](const std::vector<std::string>& args) {
    return fs::path(args[0]).filename() == name;
  });
}

pid_t LiveSession::scene_pid() const {
  return find([](const std::vector<std::string>& args) {
    return fs::path(args[0]).filename() == "live_scene";
  });
}

std::vector<std::string> LiveSession::agent_log_lines(std::string_view needle) const {
  std::vector<std::string> out;
  const pid_t agent = agent_pid();
  if (agent == 0) return out;
  const fs::path proc = "/proc/" + std::to_string(agent);
  // The agent's log folder as its own mount namespace sees it.
  std::string home, state;
  for (const auto& v : nul_split(read_all(proc / "environ"))) {
    if (v.starts_with("HOME=")) home = v.substr(5);
    if (v.starts_with("XDG_STATE_HOME=")) state = v.substr(15);
  }
  const fs::path base = state.empty() ? fs::path(home) / "Library" / "Logs" : fs::path(state);
  // The agent logs under its own process id, as its namespace numbers it.
  std::string nspid;
  {
    std::istringstream status(read_all(proc / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("NSpid:")) nspid = line.substr(line.find_last_of(" \t") + 1);
    }
  }
  const fs::path dir =
      proc / "root" / base.relative_path() / "ZedeVIV" / "logs" / ("agent-" + nspid);
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  // main.log.N are older than main.log; higher N older still.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const auto rank = [](const fs::path& p) {
      const std::string n = p.filename();
      return n == "main.log" ? 0L : std::strtol(n.c_str() + n.rfind('.') + 1, nullptr, 10);
    };
    return rank(a) > rank(b);
  });
  for (const auto& f : files) {
    std::istringstream in(read_all(f));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

void LiveSession::kill_all_from_signal() {
  // The demonstration's first process leads its process group, and its
  // PID namespace's first process is in that group: with it goes everything
  // in the namespace.
  for (auto& slot : g_running) {
    if (const pid_t group = slot.load(); group > 0) kill(-group, SIGKILL);
  }
}

void LiveSession::end_with_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

std::string LiveSession::recent_output() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : output_) out += "    " + l + "\n";
  return out;
}

}  // namespace pelm_bench
