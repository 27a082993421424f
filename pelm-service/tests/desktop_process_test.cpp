// A Linux desktop with nothing written by hand: a private X server, logind's
// state for an ordinary account that is not in "staff" (in a mount namespace
// of the service's own, so that the machine's logind state is untouched), and
// the machine service as root against the development backend, and a window
// that records clicks (no accessibility bus: input needs only XTEST). The service
// reports that account's session; a remote-control attempt from the
// operator (python3-aiortc, tools/dev-backend/tests/desktop_operator.py)
// launches the agent as that account on that display with the desktop's
// environment: the operator's frames decode, its click lands on the X
// server, and text goes both ways between xclip and the operator over the
// clipboard channel; removing the session ends its agent.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_kwin.hpp"
#include "linux-host/test_doubles/headless_mutter.hpp"
#include "linux-host/test_doubles/headless_sway.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/proc_text.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-service/tests/entry_process.hpp"

namespace pelm_service {
namespace {

namespace fs = std::filesystem;
namespace json = pelm_base::json;
using namespace std::chrono_literals;
using linux_host::testing::Env;
using pelm_base::test_support::DevBackend;
using pelm_base::test_support::nul_split;
using pelm_base::test_support::read_all;

// linux-host's wait asks every 20 ms; these conditions ask the backend over
// HTTP or run pw-dump as the account, which at that pace loads the machine
// that the desktop and the agent under test share: every 50 ms here.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A budget that starts now: what is left of it for a wait of at most `most`.
auto budget(std::chrono::milliseconds total) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  return [deadline](std::chrono::milliseconds most) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::clamp(rest, 0ms, most);
  };
}

std::optional<uid_t> process_uid(pid_t pid) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

bool running(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The agent processes of `uid` (`zedeviv agent ...`) with their role:
// "rc", "permissions", "launcher", ...
std::vector<std::pair<pid_t, std::string>> agents_of(uid_t uid) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto args = nul_split(read_all(e.path() / "cmdline"));
    if (args.size() < 2 || args[1] != "agent") continue;
    std::string role;
    for (const auto& a : args) {
      if (a.starts_with("--role=")) role = a.substr(7);
    }
    if (process_uid(pid) == uid && running(pid)) out.emplace_back(pid, role);
  }
  return out;
}

std::optional<pid_t> agent_of(uid_t uid, std::string_view role) {
  for (const auto& [pid, r] : agents_of(uid)) {
    if (r == role) return pid;
  }
  return std::nullopt;
}

// An ordinary account of its own, removed again after its processes.
using TestAccount = pelm_test_support::TestAccount;

// A helper process in a process group of its own, as root or as an account,
// its output in a file; the group is ended when the object goes.
class Child {
 public:
  struct Options {
    // Added to ours; an empty value removes the variable.
    Env env;
    std::optional<std::pair<uid_t, gid_t>> as;
    fs::path output = "/dev/null";
    std::string input;  // its standard input, then its end
  };
  Child(std::vector<std::string> args, const Options& options) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [k, v] : options.env) {
        if (v.empty()) {
          ::unsetenv(k.c_str());
        } else {
          ::setenv(k.c_str(), v.c_str(), 1);
        }
      }
      if (options.as && (::setgroups(0, nullptr) != 0 || ::setgid(options.as->second) != 0 ||
                         ::setuid(options.as->first) != 0)) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fd);
    ::close(in[0]);
    if (!options.input.empty()) (void)!::write(in[1], options.input.data(), options.input.size());
    ::close(in[1]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::kill(-pid_, SIGKILL);  // what the group has left
  }
  pid_t pid() const { return pid_; }
  // Whether it ended within `limit`; its wait status then in status().
  bool wait(std::chrono::milliseconds limit) {
    if (ended_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return ended_ = true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  bool exited_with(int code) const {
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

bool in_group(const std::string& account, const char* group_name) {
  const group* g = ::getgrnam(group_name);
  if (g == nullptr) return false;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (account == *m) return true;
  }
  return false;
}

// The machine service in a mount namespace of its own whose /run/systemd is
// a tmpfs: logind's state there is what the test writes. /run/user is one
// too, for the runtime folders of the test's desktops.
class NamespacedService {
 public:
  NamespacedService(const fs::path& program, const fs::path& config, const fs::path& root,
                    const fs::path& output, const std::string& ca_file) {
    const std::string script =
        "set -e; mount -t tmpfs -o mode=0755 tmpfs /run/systemd; "
        "if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 tmpfs /run/user; fi; "
        "mkdir -p /run/systemd/sessions /run/systemd/seats /run/systemd/users; "
        ": > /run/systemd/.pelm-private; "
        "exec \"$0\" \"$@\"";
    std::vector<std::string> storage{
        "/usr/bin/unshare", "--mount",  "--propagation", "private", "/bin/sh", "-c", script,
        program.string(),   "--config", config.string(), "run"};
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("PELM_TEST_CA_FILE", ca_file.c_str(), 1);
      ::setenv("PELM_TEST_ROOT", root.c_str(), 1);
      ::setenv("PELM_TEST_LOGIND", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fd);
    state_ = fs::path("/proc") / std::to_string(pid_) / "root/run/systemd";
  }
  ~NamespacedService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The logind state directory as the service sees it, once it is mounted:
  // the process has a mount namespace of its own and the marker that only
  // its tmpfs holds. (Before that, the path is the machine's own state.)
  bool ready() const {
    std::error_code ec;
    const auto own = fs::read_symlink("/proc/self/ns/mnt", ec);
    const auto its = fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "ns/mnt", ec);
    return !ec && its != own && fs::exists(state_ / ".pelm-private");
  }

  void put(const std::string& relative, const std::string& text) const {
    if (!ready()) throw std::runtime_error("the service's logind state is not private");
    const fs::path target = state_ / relative;
    const fs::path temp = target.string() + ".new";
    std::ofstream(temp) << "# This is private data. Do not parse.\n" << text;
    fs::rename(temp, target);
  }
  // A path of the service's namespace as this process reaches it.
  fs::path inside(const fs::path& path) const {
    return fs::path("/proc") / std::to_string(pid_) / "root" / path.relative_path();
  }
  pid_t pid() const { return pid_; }
  void remove(const std::string& relative) const {
    if (!ready()) throw std::runtime_error("the service's logind state is not private");
    fs::remove(state_ / relative);
  }

 private:
  pid_t pid_ = -1;
  fs::path state_;
};

// The links of the PipeWire daemon in `runtime` (as the account sees them,
// through the service's namespace), one line each: "agent PID linked" for a
// link in use whose input is a node of process PID and whose output is
// KWin's.
std::string pipewire_links(const fs::path& runtime, const NamespacedService& service,
                           const TestAccount& account) {
  const fs::path out = fs::temp_directory_path() / ("pelm-pwdump-" + std::to_string(::getpid()));
  const std::string cmd = "/usr/bin/nsenter --mount=/proc/" + std::to_string(service.pid()) +
                          "/ns/mnt /usr/bin/setpriv --reuid=" + std::to_string(account.uid()) +
                          " --regid=" + std::to_string(account.gid()) +
                          " --clear-groups /usr/bin/env XDG_RUNTIME_DIR=" + runtime.string() +
                          " /usr/bin/pw-dump > " + out.string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "pw-dump failed";
  const auto dump = json::parse(read_all(out));
  fs::remove(out);
  if (!dump || !dump->if_array()) return "pw-dump gave no list";
  std::map<std::int64_t, std::pair<std::string, std::string>> nodes;  // id: process, name
  auto number = [](const json::Value* v) -> std::optional<std::int64_t> {
    if (v == nullptr) return std::nullopt;
    if (const auto* u = v->if_u64()) return static_cast<std::int64_t>(*u);
    if (const auto* i = v->if_i64()) return *i;
    return std::nullopt;
  };
  auto prop = [&](const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    if (v == nullptr) return std::string();
    if (v->if_string()) return std::string(v->as_string());
    if (const auto n = number(v)) return std::to_string(*n);
    return std::string();
  };
  auto props_of = [](const json::Object& o) -> const json::Object* {
    const auto* info = o.find("info");
    const auto* p = info && info->if_object() ? info->if_object()->find("props") : nullptr;
    return p && p->if_object() ? p->if_object() : nullptr;
  };
  // A stream's node may not carry its process: its client does.
  std::map<std::string, std::string> clients;  // id: process
  for (const auto& item : *dump->if_array()) {
    const auto* o = item.if_object();
    if (o == nullptr || prop(*o, "type") != "PipeWire:Interface:Client") continue;
    const auto id = number(o->find("id"));
    const auto* p = props_of(*o);
    if (id && p) clients[std::to_string(*id)] = prop(*p, "application.process.id");
  }
  std::string lines;
  for (const auto& item : *dump->if_array()) {
    const auto* o = item.if_object();
    if (o == nullptr || prop(*o, "type") != "PipeWire:Interface:Node") continue;
    const auto id = number(o->find("id"));
    const auto* p = props_of(*o);
    if (!id || !p) continue;
    std::string process = prop(*p, "application.process.id");
    if (process.empty()) process = clients[prop(*p, "client.id")];
    nodes[*id] = {process, prop(*p, "node.name")};
  }
  for (const auto& item : *dump->if_array()) {
    const auto* o = item.if_object();
    if (o == nullptr || prop(*o, "type") != "PipeWire:Interface:Link") continue;
    const auto* info = o->find("info");
    const auto* i = info ? info->if_object() : nullptr;
    if (i == nullptr) continue;
    const auto in = number(i->find("input-node-id"));
    const auto outn = number(i->find("output-node-id"));
    if (!in || !outn) continue;
    const auto& consumer = nodes[*in];
    const auto& producer = nodes[*outn];
    const std::string state = prop(*i, "state");
    lines += "link " + producer.second + " -> " + consumer.second + " (" + state + ")\n";
    if ((state == "active" || state == "paused") &&
        producer.second.find("kwin") != std::string::npos) {
      lines += "agent " + consumer.first + " linked\n";
    }
  }
  return lines;
}

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine service runs as root";
    if (!fs::is_directory("/run/systemd")) GTEST_SKIP() << "no /run/systemd to mount over";
    if (!fs::exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd";
    std::string why;
    // The size the operator's checks assume (desktop_app.py's patch).
    xvfb_ = linux_host::display::testing::XvfbServer::start(1280, 720, &why);
    if (!xvfb_) GTEST_SKIP() << why;
    dir_.emplace();
    root_ = dir_->path();
    if (auto made = TestAccount::create_ordinary("desk", root_ / "home/desk"))
      account_.emplace(std::move(*made));
    ASSERT_TRUE(account_.has_value()) << "useradd failed";
    ASSERT_FALSE(in_group(account_->name(), "staff"));
    // The program lies under the test root, where the launchctl stand-in
    // runs jobs from, in directories that the account may enter.
    program_ = dir_->link_program(testing::zedeviv_binary(), "opt/zedeviv/zedeviv");
    for (fs::path p = program_.parent_path(); p != root_; p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    fs::create_directories(root_ / "etc");
    ::chmod((root_ / "etc").c_str(), 0755);
    // Plain WebSockets, as the demonstration's: the agents, which run as the
    // account, cannot read the backend's CA in its private state folder.
    DevBackend::Options insecure;
    insecure.insecure = true;
    dev_ = DevBackend::start(insecure);
    config_ = root_ / "etc/pelm-service.json";
    std::ofstream(config_) << "{\"backend_control_url\":\"" << dev_->backend_control_url()
                           << "\",\"local_endpoint\":\""
                           << (root_ / "var/run/zedeviv/agent-v1.sock").string()
                           << "\",\"allow_insecure_ws\":true,\"agent_bootstrap_timeout_ms\":60000,"
                              "\"session_poll_interval_ms\":5000}";
    testing::RunOptions options;
    options.env["PELM_TEST_ROOT"] = root_.string();
    const auto init = testing::run_program(
        {"--config", config_.string(), "init", "--gw", dev_->gateway_url(), "--allow-insecure-ws"},
        options);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
  }

  void TearDown() override {
    service_.reset();
    app_.reset();
    account_.reset();
    dev_.reset();
    dir_.reset();
  }

  // The sessions the service reported last, as the backend holds them.
  json::Array reported() const {
    auto state = dev_->control_json("GET", "/_control/state");
    const auto* services = state.if_object()->find("service_sessions");
    if (services == nullptr || !services->if_array() || services->if_array()->empty()) return {};
    const auto* sessions = services->if_array()->back().if_object()->find("sessions");
    if (sessions == nullptr || !sessions->if_array()) return {};
    return *sessions->if_array();
  }
  std::optional<json::Object> reported_session(std::string_view id) const {
    for (const auto& s : reported()) {
      const auto* o = s.if_object();
      const auto* sid = o ? o->find("os_session_id") : nullptr;
      if (sid && sid->if_string() && sid->as_string() == id) return *o;
    }
    return std::nullopt;
  }
  static std::string text(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v && v->if_string() ? std::string(v->as_string()) : std::string();
  }

  std::string logind_session() const {
    return "UID=" + std::to_string(account_->uid()) + "\nUSER=" + account_->name() +
           "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=" + session_type_ +
           "\nCLASS=user\nSEAT=seat0\nVTNR=7\nDISPLAY=" + xvfb_->display_name() +
           "\nREALTIME=1765000000000000\n";
  }

  // logind's state of the account's session 41 on seat0, of type
  // session_type_.
  void put_session() {
    service_->put("sessions/41", logind_session());
    service_->put("seats/seat0", "IS_SEAT0=1\nCAN_GRAPHICAL=1\nACTIVE=41\nACTIVE_UID=" +
                                     std::to_string(account_->uid()) + "\nSESSIONS=41\n");
    service_->put("users/" + std::to_string(account_->uid()),
                  "NAME=" + account_->name() + "\nSTATE=active\nDISPLAY=41\nSESSIONS=41\n");
  }

  // A window on the desktop that records the clicks it gets. (The desktop
  // has no accessibility bus: input needs only the X server's XTEST.)
  void start_session_processes() {
    Child::Options app;
    app.env = {{"DISPLAY", xvfb_->display_name()},
               {"DESKTOP_APP_CLICKS", (root_ / "clicks").string()}};
    app.output = root_ / "desktop-app.out";
    app_.emplace(std::vector<std::string>{"/usr/bin/python3", tests_script("desktop_app.py")}, app);
  }

  // Starts the service in its namespace with the account's X11 session on
  // seat0 and waits until the backend holds that session; its generation.
  // `processes` starts what runs on the desktop (start_session_processes
  // when not given).
  std::string start_desktop(const std::function<void()>& processes = {}) {
    if (processes) {
      processes();
    } else {
      start_session_processes();
    }
    output_ = root_ / "service.out";
    service_.emplace(program_, config_, root_, output_, dev_->ca_file());
    EXPECT_TRUE(wait_for([&] { return service_->ready(); }, 10s)) << read_all(output_);
    if (!service_->ready()) return "";
    put_session();
    std::optional<json::Object> session;
    EXPECT_TRUE(
        wait_for([&] { return (session = reported_session("macos:cgs:41")).has_value(); }, 30s))
        << read_all(output_) << "\n"
        << *json::write(json::Value(reported()));
    if (!session) return "";
    // And the backend can push to it.
    EXPECT_TRUE(wait_for(
        [&] {
          auto state = dev_->control_json("GET", "/_control/state");
          const auto* services = state.if_object()->find("service_sessions");
          if (!services || !services->if_array() || services->if_array()->empty()) return false;
          const auto* attached = services->if_array()->back().if_object()->find("events_attached");
          return attached && attached->if_bool() && *attached->if_bool();
        },
        30s));
    EXPECT_EQ(text(*session, "username"), account_->name());
    EXPECT_EQ(text(*session, "protocol"), "console");
    auto flag = [&](std::string_view key) {
      const auto* v = session->find(key);
      return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
    };
    EXPECT_TRUE(flag("on_console"));
    EXPECT_EQ(flag("wayland"), session_type_ == "wayland");
    return text(*session, "os_session_generation");
  }

  // The account's agent logs, for a failure's message.
  std::string agent_logs() const {
    std::string out;
    std::error_code ec;
    const fs::path logs = root_ / "home/desk/Library/Logs/ZedeVIV/logs";
    for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().extension() == ".log") {
        out += "== " + it->path().string() + "\n" + read_all(it->path());
      }
    }
    return out;
  }

  // A script of the operators and the desktops' applications.
  static std::string tests_script(std::string_view name) {
    return pelm_base::test_support::source_dir() + "/tools/dev-backend/tests/" + std::string(name);
  }
  fs::path operator_output() const { return root_ / "operator.out"; }

  // The operator `script` against the backend for the account's session,
  // with its own `args` and the time it has (`budget`, of which it keeps
  // 5 s for the test's own end); `env` added to ours.
  Child start_operator(std::string_view script, const std::vector<std::string>& args,
                       std::chrono::milliseconds budget, Env env = {}) {
    const fs::path ready = root_ / "backend.ready";
    std::ofstream(ready) << *json::write(dev_->ready());
    Child::Options options;
    options.env = std::move(env);
    options.env.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
    options.output = operator_output();
    std::vector<std::string> argv{
        "/usr/bin/python3",
        tests_script(script),
        "--ready",
        ready.string(),
        "--session",
        "macos:cgs:41",
        "--timeout",
        std::to_string(std::max<long>(
            std::chrono::duration_cast<std::chrono::seconds>(budget).count() - 5, 1))};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(std::move(argv), options);
  }

  // Waits up to `limit` for the operator to end, false (and a failure) when
  // it has not. It must exit 0, having said each of `steps`; what it said is
  // printed (the figures of its steps). `more` adds the desktop's side to a
  // failure's message.
  bool expect_the_operators_steps(Child& operator_side, std::chrono::milliseconds limit,
                                  const std::vector<std::string>& steps,
                                  const std::function<std::string()>& more = {}) {
    auto logs = [&] { return read_all(output_) + agent_logs() + (more ? more() : ""); };
    if (!operator_side.wait(limit)) {
      ADD_FAILURE() << "the operator did not finish in time\n"
                    << read_all(operator_output()) << logs();
      return false;
    }
    const std::string said = read_all(operator_output());
    std::cout << said;
    EXPECT_TRUE(operator_side.exited_with(0)) << said << "\n" << logs();
    for (const auto& step : steps) {
      EXPECT_NE(said.find(step), std::string::npos) << step << "\n" << said;
    }
    return true;
  }

  // The account's "rc" agent once it runs, while the operator works; none
  // (and a failure) when the operator ends first or `limit` passes.
  std::optional<pid_t> rc_agent_while(Child& operator_side, std::chrono::milliseconds limit) {
    std::optional<pid_t> agent;
    EXPECT_TRUE(wait_for(
        [&] {
          return (agent = agent_of(account_->uid(), "rc")).has_value() || operator_side.wait(0ms);
        },
        limit));
    if (!agent) {
      ADD_FAILURE() << "no rc agent\n"
                    << read_all(operator_output()) << read_all(output_) << agent_logs();
    }
    return agent;
  }

  // The environment of process `pid`, one "NAME=value" each.
  static std::set<std::string> environment_of(pid_t pid) {
    const auto env = nul_split(read_all("/proc/" + std::to_string(pid) + "/environ"));
    return {env.begin(), env.end()};
  }

  // Whether the session's list `key` holds `item`.
  static bool lists(const json::Object& session, std::string_view key, std::string_view item) {
    const auto* list = session.find(key);
    if (list == nullptr || !list->if_array()) return false;
    return std::ranges::any_of(*list->if_array(), [&](const json::Value& v) {
      return v.if_string() && v.as_string() == item;
    });
  }
  // Whether the backend holds the account's session available with remote
  // control among its roles.
  bool offers_remote_control() const {
    const auto session = reported_session("macos:cgs:41");
    return session && text(*session, "state") == "available" &&
           lists(*session, "available_roles", "rc");
  }

  // A session listed unsupported with nothing to offer, and a request for it
  // refused as unavailable: the refusal's reason ("" when none came).
  std::string refusal_of_an_unsupported(const json::Object& session) {
    EXPECT_EQ(text(session, "state"), "unsupported");
    for (const char* key : {"capabilities", "available_roles"}) {
      const auto* list = session.find(key);
      EXPECT_TRUE(list != nullptr && list->if_array() && list->if_array()->empty()) << key;
    }
    const auto rejection = rejection_of_a_request(text(session, "os_session_generation"));
    if (!rejection) return "";
    EXPECT_EQ(text(*rejection, "code"), "session_unavailable");
    return text(*rejection, "reason");
  }

  // What a Wayland desktop's attempt adds to the common one.
  template <class Desktop>
  struct WaylandRun {
    std::function<void(typename Desktop::Options&)> prepare;  // the desktop's options
    std::vector<std::string> operator_args;                   // wayland_operator.py's
    Env app_env;                                              // the client's, added
    std::vector<std::string> steps;  // what the operator must say, beside the common ones
    // Checked while the operator works, once the agent runs.
    std::function<void(const Desktop&, pid_t agent)> during;
  };
  // A request for remote control of the session: the backend's rejection.
  std::optional<json::Object> rejection_of_a_request(const std::string& generation) {
    const auto answer = dev_->control(
        "POST", "/_control/push_event",
        R"({"type":"service_connection_requested","payload":{)"
        R"("service_connection_id":"c-wayland","operator_id":"op-1",)"
        R"("os_session_id":"macos:cgs:41","os_session_generation":")" +
            generation +
            R"(","preferred_codec":"h264","requested_capabilities":["video","input"],)"
            R"("requested_role":"rc"}})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::optional<json::Object> rejection;
    EXPECT_TRUE(wait_for(
        [&] {
          auto state = dev_->control_json("GET", "/_control/state");
          const auto* list = state.if_object()->find("connections");
          for (const auto& c : list && list->if_array() ? *list->if_array() : json::Array{}) {
            const auto* r = c.if_object() ? c.if_object()->find("rejection") : nullptr;
            if (r && r->if_object()) rejection = *r->if_object();
          }
          return rejection.has_value();
        },
        60s))
        << read_all(output_) << agent_logs();
    return rejection;
  }

  // The service in its namespace, the account's runtime folder there and a
  // Wayland desktop (`Desktop`: HeadlessMutter, HeadlessSway or HeadlessKwin,
  // with the options `prepare` sets) as the
  // account in it; none when one of `tools` is missing or the desktop does
  // not come up, which fails the test under CI (a desktop test does not pass
  // by skipping there) and elsewhere leaves the reason in skipped_ for the
  // test to skip with.
  // `desk` lays out its monitors, before `prepare`.
  template <class Desktop>
  std::optional<Desktop> start_wayland_desktop(
      std::vector<fs::path> tools, std::chrono::milliseconds wait,
      const std::function<void(typename Desktop::Options&)>& prepare = {},
      typename Desktop::Options desk = {});
  fs::path wayland_runtime() const { return "/run/user/" + std::to_string(account_->uid()); }
  // A Wayland desktop's options for the account, in the service's namespace.
  template <class Options>
  void for_the_account(Options& desk) const {
    desk.as = std::make_pair(account_->uid(), account_->gid());
    desk.runtime_dir = wayland_runtime();
    desk.mount_namespace_of = service_->pid();
  }
  // An application of the tests (`script`) as the account on the Wayland
  // desktop, with the desktop's environment and `env`, its output in the
  // desktop's app.out; whether its `events` said `ready` within `limit`.
  template <class Desktop>
  bool start_wayland_app(const Desktop& desktop, std::string_view script, const Env& env,
                         const fs::path& events, std::string_view ready,
                         std::chrono::milliseconds limit) {
    Child::Options app;
    app.env = {{"XDG_RUNTIME_DIR", wayland_runtime().string()},
               {"WAYLAND_DISPLAY", desktop.wayland_display()},
               {"GDK_BACKEND", "wayland"},
               {"NO_AT_BRIDGE", "1"},
               {"HOME", desktop.home().string()}};
    app.env.insert(app.env.end(), env.begin(), env.end());
    app.output = desktop.home() / "app.out";
    app_.emplace(as_account({"/usr/bin/python3", linux_host::testing::readable_copy(
                                                     tests_script(script), desktop.home())}),
                 app);
    if (wait_for([&] { return read_all(events).find(ready) != std::string::npos; }, limit)) {
      return true;
    }
    ADD_FAILURE() << script << " did not start\n"
                  << read_all(app.output) << read_all(desktop.log_file());
    return false;
  }
  // wayland_app.py full screen (its events in the desktop's "events"), with
  // `env` added.
  template <class Desktop>
  bool start_the_wayland_client(const Desktop& desktop, std::chrono::milliseconds limit,
                                Env env = {}) {
    const fs::path events = desktop.home() / "events";
    env.emplace_back("WAYLAND_APP_EVENTS", events.string());
    return start_wayland_app(desktop, "wayland_app.py", env, events, "ready 1280 720", limit);
  }
  // logind's state of the account's session, and whether the backend holds
  // the session within `limit`.
  bool report_the_session(std::chrono::milliseconds limit) {
    put_session();
    return wait_for([&] { return reported_session("macos:cgs:41").has_value(); }, limit);
  }
  // A program run as the account inside the service's namespace, where the
  // desktop's runtime folder is.
  std::vector<std::string> as_account(std::vector<std::string> program) const {
    std::vector<std::string> args{"/usr/bin/nsenter",
                                  "--mount=/proc/" + std::to_string(service_->pid()) + "/ns/mnt",
                                  "/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(account_->uid()),
                                  "--regid=" + std::to_string(account_->gid()),
                                  "--clear-groups"};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }

  template <class Desktop>
  void serve_an_attempt_on_wayland(const WaylandRun<Desktop>& run = {});
  template <class Desktop>
  void query_an_application_on_wayland();
  template <class Desktop>
  void log_out_during_an_attempt_on_wayland();
  template <class Desktop>
  void restart_the_compositor();

  // A desktop test that cannot run here: skipped with skipped_ (never under
  // CI, where start_wayland_desktop has failed it).
  void skip_unless_failed() {
    if (!skipped_.empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << skipped_;
  }

  // An attempt of displays_operator.py on the desktop that runs
  // monitors_app.py (its events and commands in `events` and `commands`),
  // whose monitors are of `pixels` and whose main display is monitor
  // `main`; the operator's steps must all hold. `env` reaches the operator
  // (the desktop's display); `logs` tells the desktop's side on a failure.
  void serve_the_displays(const fs::path& events, const fs::path& commands,
                          const std::string& pixels, int main, const Env& env,
                          const std::function<std::string()>& logs);
  // The same on a Wayland desktop (`Desktop`) of `monitors`, the first
  // primary unless another is.
  template <class Desktop>
  void serve_the_displays_on_wayland(
      const std::vector<linux_host::wayland::testing::HeadlessMonitor>& monitors,
      bool accessibility_and_sound = false);

  // A data folder for KWin's desktop entries, readable by the account; with
  // the entry that grants the agent's executable when `granted`.
  fs::path kwin_data(bool granted) {
    const fs::path data = root_ / "kwin-data";
    fs::create_directories(data / "applications");
    for (const fs::path& p : {data, data / "applications"}) ::chmod(p.c_str(), 0755);
    if (granted) {
      std::ofstream(data / "applications/zedeviv-kwin.desktop")
          << "[Desktop Entry]\nType=Application\nName=ZedeVIV\nNoDisplay=true\nExec="
          << program_.string()
          << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1\n";
      ::chmod((data / "applications/zedeviv-kwin.desktop").c_str(), 0644);
    }
    return data;
  }

  // Takes the session away, as logind does when it ends.
  void end_session() {
    service_->remove("sessions/41");
    service_->put("seats/seat0", "IS_SEAT0=1\nCAN_GRAPHICAL=1\nSESSIONS=\n");
  }
  // The same; the account's agents must end with it within `limit`.
  void end_session_and_its_agents(std::chrono::milliseconds limit) {
    end_session();
    EXPECT_TRUE(wait_for([&] { return agents_of(account_->uid()).empty(); }, limit))
        << read_all(output_);
  }

  fs::path output_;
  std::optional<linux_host::display::testing::XvfbServer> xvfb_;
  std::optional<pelm_base::test_support::RootOnlyDir> dir_;
  fs::path root_, program_, config_;
  std::optional<TestAccount> account_;
  std::unique_ptr<DevBackend> dev_;
  std::string session_type_ = "x11";
  std::optional<Child> app_;
  std::optional<NamespacedService> service_;
  std::string skipped_;  // why a desktop test skips (never under CI)
};

// The account's session reaches the backend, the service's window for it
// runs there as the account with the desktop's environment, and ending the
// session ends its agents.
TEST_F(DesktopProcess, TheAccountsSessionIsReportedItsWindowRunsThereAndEndsWithIt) {
  // 1. The service reports the account's session to the backend.
  const std::string generation = start_desktop();
  ASSERT_FALSE(generation.empty());

  // 2. The service's window for the session (launcher or permissions
  // monitor) runs as that account, on that display, with the desktop's
  // environment.
  std::optional<pid_t> window;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& [pid, role] : agents_of(account_->uid())) {
          if (role != "rc") window = pid;
        }
        return window.has_value();
      },
      30s))
      << read_all(output_);
  const auto env = environment_of(*window);
  EXPECT_TRUE(env.contains("DISPLAY=" + xvfb_->display_name()));
  EXPECT_TRUE(env.contains("XDG_SESSION_ID=41"));
  EXPECT_TRUE(env.contains("XDG_SESSION_TYPE=x11"));
  EXPECT_TRUE(env.contains("HOME=" + (root_ / "home/desk").string()));
  EXPECT_TRUE(env.contains("USER=" + account_->name()));

  // 4. The session goes: its agents are ended.
  end_session_and_its_agents(30s);
  EXPECT_TRUE(wait_for([&] { return !reported_session("macos:cgs:41").has_value(); }, 30s));
}

// A remote-control attempt from the operator on that desktop: its agent
// runs as the account on the account's display; frames, a click and text
// both ways through xclip are checked by the operator; ending the session
// ends the agent.
TEST_F(DesktopProcess, ARemoteControlAttemptIsServedOnTheAccountsDesktop) {
  for (const char* tool : {"/usr/bin/xclip"}) {
    if (!fs::exists(tool)) PELM_SKIP_OR_FAIL_UNDER_CI() << "no " << tool;
  }
  const std::string generation = start_desktop();
  ASSERT_FALSE(generation.empty());
  Child operator_side = start_operator(
      "desktop_operator.py", {}, 125s,
      {{"DISPLAY", xvfb_->display_name()}, {"DESKTOP_APP_CLICKS", (root_ / "clicks").string()}});
  // While the operator works: the attempt's agent runs as the account on the
  // account's display.
  const auto agent = rc_agent_while(operator_side, 60s);
  ASSERT_TRUE(agent.has_value());
  EXPECT_TRUE(environment_of(*agent).contains("DISPLAY=" + xvfb_->display_name()));
  ASSERT_TRUE(expect_the_operators_steps(
      operator_side, 150s,
      {"shows the patch where it is on the screen", "the click landed on the X server",
       "pastes with xclip -o", "xclip's text reached the operator over CLP1"}));

  end_session_and_its_agents(30s);
}

// A Wayland session whose compositor offers no backend (here none runs at
// all): it is reported as unsupported with nothing to offer, and a request
// is refused with what it lacks, not with a permission that no setting can
// grant.
TEST_F(DesktopProcess, AWaylandSessionWithoutBackendIsRefusedWithTheReason) {
  session_type_ = "wayland";
  const std::string generation = start_desktop();
  ASSERT_FALSE(generation.empty());
  const auto session = reported_session("macos:cgs:41");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(text(*session, "os_session_generation"), generation);
  const std::string reason = refusal_of_an_unsupported(*session);
  EXPECT_TRUE(
      reason.starts_with("this Wayland desktop cannot be controlled remotely: its "
                         "compositor offers neither org.gnome.Mutter.ScreenCast"))
      << reason;
  EXPECT_FALSE(agent_of(account_->uid(), "rc").has_value());
}

template <class Desktop>
std::optional<Desktop> DesktopProcess::start_wayland_desktop(
    std::vector<fs::path> tools, std::chrono::milliseconds wait,
    const std::function<void(typename Desktop::Options&)>& prepare,
    typename Desktop::Options desk) {
  // What every Wayland desktop test needs besides the test's own tools.
  tools.insert(tools.end(), {"/usr/bin/nsenter", "/usr/bin/setpriv"});
  std::string missing;
  for (const fs::path& tool : tools) {
    if (!fs::exists(tool)) missing += " " + tool.string();
  }
  if (!fs::is_directory("/run/user")) missing += " /run/user (to mount over)";
  if (!missing.empty()) {
    if (pelm_base::test_support::under_ci()) {
      ADD_FAILURE() << "missing:" << missing;
    } else {
      skipped_ = "missing:" + missing;
    }
    return std::nullopt;
  }
  session_type_ = "wayland";
  output_ = root_ / "service.out";
  service_.emplace(program_, config_, root_, output_, dev_->ca_file());
  EXPECT_TRUE(wait_for([&] { return service_->ready(); }, wait)) << read_all(output_);
  if (!service_->ready()) return std::nullopt;
  // The account's runtime folder, in the service's namespace only.
  const fs::path runtime = wayland_runtime();
  EXPECT_TRUE(wait_for([&] { return fs::is_directory(service_->inside("/run/user")); }, 5s));
  fs::create_directory(service_->inside(runtime));
  EXPECT_EQ(::chown(service_->inside(runtime).c_str(), account_->uid(), account_->gid()), 0);
  ::chmod(service_->inside(runtime).c_str(), 0700);
  for_the_account(desk);
  if (prepare) prepare(desk);
  std::string why;
  auto desktop = Desktop::start(desk, &why);
  if (!desktop) {
    if (pelm_base::test_support::under_ci()) {
      ADD_FAILURE() << "the desktop did not come up: " << why;
    } else {
      skipped_ = "the desktop did not come up: " + why;
    }
  }
  return desktop;
}

// A Wayland desktop (headless mutter with PipeWire and WirePlumber, or
// headless sway) as the account, its runtime folder in the service's
// namespace, a logind session of type wayland. The remote-control attempt's
// agent runs there as the account; the operator (wayland_operator.py)
// checks the frames, a static screen, a click and keys in a GTK 3 Wayland
// client, text both ways with wl-copy and wl-paste, and that killing the
// compositor ends the attempt.
//
// Every wait takes its share of one budget that ends well inside the
// test's own time limit, the operator's included: a slow or stuck step
// fails the test with the operator's steps and the logs, rather than the
// test being killed with nothing said.
template <class Desktop>
void DesktopProcess::serve_an_attempt_on_wayland(const WaylandRun<Desktop>& run) {
  constexpr auto kBudget = 75s;
  const auto left = budget(kBudget);
  auto desktop = start_wayland_desktop<Desktop>({"/usr/bin/wl-copy"}, left(10s), run.prepare);
  if (!desktop) return skip_unless_failed();
  const fs::path runtime = wayland_runtime();

  // The client, as the account on that desktop.
  ASSERT_TRUE(start_the_wayland_client(*desktop, left(20s), run.app_env));
  ASSERT_TRUE(report_the_session(left(30s))) << read_all(output_);

  const fs::path events = desktop->home() / "events";
  // The operator kills the compositor once this names it: after what is
  // checked here while the compositor runs (`run.during`).
  const fs::path pid_file = root_ / "compositor.pid";
  const fs::path operator_runtime = root_ / "operator-runtime";
  fs::create_directories(operator_runtime);
  ::chmod(operator_runtime.c_str(), 0700);
  std::vector<std::string> operator_args{"--events", events.string(), "--kill-compositor",
                                         pid_file.string()};
  operator_args.insert(operator_args.end(), run.operator_args.begin(), run.operator_args.end());
  // wl-copy and wl-paste reach the compositor's socket through the
  // service's namespace.
  Child operator_side = start_operator(
      "wayland_operator.py", operator_args, left(kBudget),
      {{"WAYLAND_DISPLAY", service_->inside(runtime / desktop->wayland_display()).string()},
       {"XDG_RUNTIME_DIR", operator_runtime.string()}});
  const auto agent = rc_agent_while(operator_side, left(90s));
  ASSERT_TRUE(agent.has_value());
  const auto env = environment_of(*agent);
  EXPECT_TRUE(env.contains("WAYLAND_DISPLAY=" + desktop->wayland_display()));
  EXPECT_TRUE(env.contains("XDG_SESSION_TYPE=wayland"));
  EXPECT_TRUE(env.contains("XDG_RUNTIME_DIR=" + runtime.string()));
  if (run.during) run.during(*desktop, *agent);
  {
    std::ofstream(pid_file.string() + ".new") << desktop->compositor_pid();
    fs::rename(pid_file.string() + ".new", pid_file);
  }
  std::vector<std::string> steps = run.steps;
  if (steps.empty()) {
    steps = {"shows the patch where it is on the screen", "refreshes only",
             "wl-copy's text reached the operator over CLP1", "is what wl-paste gives"};
  }
  steps.insert(steps.end(), {"the click arrived in the Wayland client",
                             "the keys a, A, Return, Left and F5 arrived",
                             "the compositor's loss ended the attempt"});
  // A failure shows the client's events and the desktop's log (the
  // compositor's own lines among them).
  ASSERT_TRUE(expect_the_operators_steps(operator_side, left(kBudget), steps, [&] {
    return read_all(events) + "\n== the desktop's log\n" +
           linux_host::wayland::testing::log_excerpt(desktop->log_file());
  }));
  app_.reset();
  desktop.reset();
  end_session_and_its_agents(20s);
}

TEST_F(DesktopProcess, ARemoteControlAttemptIsServedOnAGnomeWaylandDesktop) {
  serve_an_attempt_on_wayland<linux_host::wayland::testing::HeadlessMutter>();
}

// The same on a wlroots desktop: headless sway, run as the account (it
// refuses root).
TEST_F(DesktopProcess, ARemoteControlAttemptIsServedOnASwayDesktop) {
  serve_an_attempt_on_wayland<linux_host::wayland::testing::HeadlessSway>();
}

// KWin's window rule that puts ZedeVIV's window on the second output, as a
// person's setting would.
constexpr const char* kZedevivWindowOnTheSecondOutput =
    "[General]\ncount=1\nrules=zedeviv\n\n"
    "[zedeviv]\nDescription=ZedeVIV on the second output\n"
    "wmclass=zedeviv\nwmclassmatch=1\nposition=1480,130\npositionrule=2\n";

// The same on KDE Plasma: headless KWin 5.27 with two outputs, run as the
// account, whose data folder holds the desktop entry that grants the
// agent's executable KWin's screen cast and fake input. The session is
// listed available with rc (the service knows KWin by its signs alone); the
// agent gets what the entry grants, so its hello offers video, input and
// clipboard; the click lands within 1 px, the keys arrive, the clipboard goes
// both ways with the GTK client, and KWin's PipeWire stream of the first
// output is linked to the agent's consumer (headless KWin 5.27 negotiates
// its streams but sends no frame, so the frames are not looked for here).
//
// The launcher's window comes up with the operator's connection, and KWin
// puts a new window in the middle of the output, in front of the full-screen
// client and over the point the operator clicks without seeing the screen:
// a window rule keeps it on the second output.
TEST_F(DesktopProcess, ARemoteControlAttemptIsServedOnAPlasmaDesktop) {
  using linux_host::wayland::testing::HeadlessKwin;
  const fs::path data = kwin_data(true);
  WaylandRun<HeadlessKwin> run;
  run.prepare = [&](HeadlessKwin::Options& o) {
    o.outputs = 2;
    o.data_dir = data;
    o.window_rules = kZedevivWindowOnTheSecondOutput;
  };
  run.operator_args = {"--no-frames", "--app-clipboard", "--click-tolerance", "1"};
  run.app_env = {{"WAYLAND_APP_CLIPBOARD", "1"}};
  run.steps = {"the attempt grants clipboard, input, video", "the video track is negotiated",
               "the GTK client's text reached the operator",
               "the operator's text is what the GTK client reads"};
  run.during = [&](const HeadlessKwin& desktop, pid_t agent) {
    EXPECT_TRUE(offers_remote_control()) << *json::write(json::Value(reported()));
    // The agent's PipeWire consumer linked to KWin's stream. The wait runs
    // from the agent's start: its probe of KWin, its hello, the attempt and
    // the capture's set-up come first, each slow on a loaded machine (the
    // operator waits meanwhile before it kills KWin).
    std::string links;
    EXPECT_TRUE(wait_for(
        [&] {
          links = pipewire_links(desktop.runtime_dir(), *service_, *account_);
          return links.find("agent " + std::to_string(agent) + " linked") != std::string::npos;
        },
        45s))
        << links;
  };
  serve_an_attempt_on_wayland<HeadlessKwin>(run);
  // The agent's capture took KWin's screen cast of the first output.
  const std::string logs = agent_logs();
  EXPECT_NE(logs.find("pipewire stream of Virtual-0 started: node="), std::string::npos) << logs;
}

// Without the desktop entry KWin withholds its protocols from the agent: the
// service cannot see KWin's grants, so the session's agent reports what it
// got; the session is then unsupported, and a request is refused with the
// agent's reason: the entry is missing, and what grants it.
TEST_F(DesktopProcess, APlasmaDesktopWithoutTheDesktopEntryIsRefusedWithWhatToDo) {
  using linux_host::wayland::testing::HeadlessKwin;
  const fs::path data = kwin_data(false);
  auto desktop = start_wayland_desktop<HeadlessKwin>(
      {}, 10s, [&](HeadlessKwin::Options& o) { o.data_dir = data; });
  if (!desktop) return skip_unless_failed();
  put_session();
  // Listed at first (the service knows KWin by its signs), then, once the
  // session's agent said what KWin withholds from it, unsupported.
  std::optional<json::Object> session;
  ASSERT_TRUE(wait_for(
      [&] {
        session = reported_session("macos:cgs:41");
        return session && text(*session, "state") == "unsupported";
      },
      30s))
      << (session ? text(*session, "state") : "no session") << "\n"
      << read_all(output_) << agent_logs();
  const std::string reason = refusal_of_an_unsupported(*session);
  EXPECT_TRUE(
      reason.starts_with("KWin does not grant this agent zkde_screencast_unstable_v1 and "
                         "org_kde_kwin_fake_input: the desktop entry that grants them "
                         "to " +
                         program_.string() + " is missing"))
      << reason;
  EXPECT_NE(reason.find("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                        "zkde_screencast_unstable_v1 grants it"),
            std::string::npos)
      << reason;
}

// UIQL through the agent on a Wayland desktop with its accessibility on
// (accessible_session.py: the session bus, the accessibility bus, IsEnabled)
// and the GTK 3 application probe_app.py as the account: the operator
// (uiql_operator.py) finds the application's button and presses it, and the
// application logs the press; the button has no bounds, and a screenshot
// of its window answers that its region is unavailable, as the compositor
// tells no client where another's window is. The provider, driven as the
// account (accessibility_provider_probe), is refused a move of the window
// with the library's own error; the UIQL worker's log names the desktop's
// reason.
template <class Desktop>
void DesktopProcess::query_an_application_on_wayland() {
  constexpr auto kBudget = 75s;
  const auto left = budget(kBudget);
  auto desktop = start_wayland_desktop<Desktop>({"/usr/libexec/at-spi-bus-launcher"}, left(10s));
  if (!desktop) return skip_unless_failed();
  const fs::path runtime = wayland_runtime();
  const fs::path tests = fs::path(pelm_base::test_support::source_dir()) / "linux-host/tests";
  // The scripts where the account can read them.
  for (const char* script : {"desktop_support.py", "accessible_session.py", "probe_app.py"}) {
    linux_host::testing::readable_copy(tests / "accessibility" / script, desktop->home());
  }
  const Env env{{"XDG_RUNTIME_DIR", runtime.string()},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", desktop->wayland_display()},
                {"XDG_SESSION_TYPE", "wayland"},
                {"GDK_BACKEND", "wayland"},
                {"GSETTINGS_BACKEND", "memory"},
                {"HOME", desktop->home().string()}};
  auto in_session = [&](std::vector<std::string> program) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  (desktop->home() / "accessible_session.py").string()};
    args.insert(args.end(), program.begin(), program.end());
    return as_account(std::move(args));
  };
  Child::Options app;
  app.env = env;
  app.output = root_ / "app.out";
  app_.emplace(in_session({"/usr/bin/python3", (desktop->home() / "probe_app.py").string()}), app);
  std::string said;
  ASSERT_TRUE(
      wait_for([&] { return (said = read_all(app.output)).find("\nready") != std::string::npos; },
               left(20s)))
      << said << read_all(desktop->log_file());
  EXPECT_NE(said.find("window wayland"), std::string::npos) << said;
  const auto program = said.find("program ");
  ASSERT_NE(program, std::string::npos) << said;
  const std::string pid = said.substr(program + 8, said.find('\n', program) - program - 8);

  ASSERT_TRUE(report_the_session(left(30s))) << read_all(output_);
  Child operator_side = start_operator(
      "uiql_operator.py", {"--pid", pid, "--app-log", app.output.string()}, left(kBudget));
  ASSERT_TRUE(expect_the_operators_steps(
      operator_side, left(kBudget),
      {"found the button 'Press me' (button), bounds None", "the application logged the press",
       "the label reads 'Pressed 1'", "screenshot: error region_unavailable "},
      [&] { return read_all(app.output); }));
  // The worker's log keeps what the compositor kept to itself.
  EXPECT_NE(agent_logs().find("the Wayland compositor"), std::string::npos) << agent_logs();

  // The provider itself, as the account: a move of the window is refused.
  Child::Options probe;
  probe.env = env;
  probe.input = "app " + pid + "\nwindow\nmove 10 20\n";
  probe.output = root_ / "probe.out";
  const fs::path probe_program = desktop->home() / "provider_probe";
  fs::copy_file(PELM_PROVIDER_PROBE, probe_program);
  fs::permissions(probe_program, fs::perms(0755));
  Child probe_side(in_session({probe_program.string()}), probe);
  ASSERT_TRUE(probe_side.wait(left(20s))) << read_all(probe.output);
  const std::string answers = read_all(probe.output);
  EXPECT_NE(answers.find("\nok role=window name=Pelm Probe"), std::string::npos) << answers;
  EXPECT_NE(answers.find("\nerror Action move_to not supported on window"), std::string::npos)
      << answers;

  app_.reset();
  desktop.reset();
  end_session();
}

// A logout while an attempt streams on a Wayland desktop: logind's record
// of the session goes (the compositor runs on, as a desktop's processes may
// for a moment), and within 2 s the backend holds the attempt closed with
// "session_logout" and the session's "rc" agent has ended.
template <class Desktop>
void DesktopProcess::log_out_during_an_attempt_on_wayland() {
  constexpr auto kBudget = 75s;
  const auto left = budget(kBudget);
  auto desktop = start_wayland_desktop<Desktop>({}, left(10s));
  if (!desktop) return skip_unless_failed();
  ASSERT_TRUE(start_the_wayland_client(*desktop, left(20s)));
  ASSERT_TRUE(report_the_session(left(30s))) << read_all(output_);

  const fs::path streaming = root_ / "streaming";
  Child operator_side =
      start_operator("logout_operator.py", {"--streaming", streaming.string()}, left(kBudget));
  ASSERT_TRUE(
      wait_for([&] { return fs::exists(streaming) || operator_side.wait(0ms); }, left(kBudget)))
      << read_all(operator_output()) << read_all(output_) << agent_logs();
  ASSERT_TRUE(fs::exists(streaming))
      << read_all(operator_output()) << read_all(output_) << agent_logs();
  const auto agent = agent_of(account_->uid(), "rc");
  ASSERT_TRUE(agent.has_value()) << read_all(output_);

  // The attempt's close as the backend holds it, once it has one.
  auto closed = [&]() -> std::string {
    auto state = dev_->control_json("GET", "/_control/state");
    const auto* list = state.if_object()->find("connections");
    for (const auto& c : list && list->if_array() ? *list->if_array() : json::Array{}) {
      const auto* attempts = c.if_object() ? c.if_object()->find("attempts") : nullptr;
      for (const auto& a :
           attempts && attempts->if_array() ? *attempts->if_array() : json::Array{}) {
        const auto* reason = a.if_object() ? a.if_object()->find("closed") : nullptr;
        if (reason && reason->if_string()) return std::string(reason->as_string());
      }
    }
    return "";
  };
  const auto logged_out = std::chrono::steady_clock::now();
  end_session();
  std::string reason;
  EXPECT_TRUE(wait_for([&] { return !(reason = closed()).empty(); }, 2s))
      << "the attempt still runs 2 s after the logout\n"
      << read_all(output_);
  EXPECT_EQ(reason, "session_logout");
  EXPECT_TRUE(wait_for([&] { return !running(*agent); }, 2s))
      << "the rc agent still runs 2 s after the logout\n"
      << read_all(output_) << agent_logs();
  std::cout << "the attempt closed (" << reason << ") and the agent ended within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - logged_out)
                   .count()
            << " ms of the logout\n";
  ASSERT_TRUE(expect_the_operators_steps(operator_side, left(20s), {}));
  app_.reset();
  desktop.reset();
}

TEST_F(DesktopProcess, ALogoutEndsTheAttemptAndItsAgentOnAGnomeWaylandDesktop) {
  log_out_during_an_attempt_on_wayland<linux_host::wayland::testing::HeadlessMutter>();
}

TEST_F(DesktopProcess, ALogoutEndsTheAttemptAndItsAgentOnASwayDesktop) {
  log_out_during_an_attempt_on_wayland<linux_host::wayland::testing::HeadlessSway>();
}

// The compositor goes and comes back: while it is away the session offers
// nothing; once a new one answers, the session offers remote control again
// within a few seconds (its window relaunched and reporting), not at the
// next poll of the sessions.
template <class Desktop>
void DesktopProcess::restart_the_compositor() {
  constexpr auto kBudget = 75s;
  const auto left = budget(kBudget);
  // A poll too slow to be what brings the session back.
  {
    std::string config = read_all(config_);
    const std::string poll = "\"session_poll_interval_ms\":5000";
    const auto at = config.find(poll);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, poll.size(), "\"session_poll_interval_ms\":60000");
    std::ofstream(config_) << config;
  }
  auto desktop = start_wayland_desktop<Desktop>({}, left(10s));
  if (!desktop) return skip_unless_failed();
  put_session();
  auto offers_rc = [&] { return offers_remote_control(); };
  ASSERT_TRUE(wait_for(offers_rc, left(30s))) << read_all(output_);

  ::kill(desktop->compositor_pid(), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return !offers_rc(); }, left(15s)))
      << "the session still offers remote control with its compositor gone\n"
      << read_all(output_);
  desktop.reset();
  typename Desktop::Options desk;
  for_the_account(desk);
  std::string why;
  auto restarted = Desktop::start(desk, &why);
  ASSERT_TRUE(restarted.has_value()) << why;
  const auto answered = std::chrono::steady_clock::now();
  // Its window is relaunched (after the 5 s back-off from its loss when the
  // compositor came back sooner), starts and reports first: 4-7 s on a busy
  // machine, where the poll alone took up to its whole period.
  EXPECT_TRUE(wait_for(offers_rc, 10s))
      << "the session does not offer remote control 10 s after its compositor answered again\n"
      << read_all(output_);
  std::cout << "the session offered remote control again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - answered)
                   .count()
            << " ms after its new compositor answered\n";
  restarted.reset();
}

TEST_F(DesktopProcess, ARestartedSwayIsServedAgainAsSoonAsItAnswers) {
  restart_the_compositor<linux_host::wayland::testing::HeadlessSway>();
}

TEST_F(DesktopProcess, ARestartedGnomeIsServedAgainAsSoonAsItAnswers) {
  restart_the_compositor<linux_host::wayland::testing::HeadlessMutter>();
}

TEST_F(DesktopProcess, AUiqlQueryPressesAButtonOnAGnomeWaylandDesktop) {
  query_an_application_on_wayland<linux_host::wayland::testing::HeadlessMutter>();
}

TEST_F(DesktopProcess, AUiqlQueryPressesAButtonOnASwayDesktop) {
  query_an_application_on_wayland<linux_host::wayland::testing::HeadlessSway>();
}

// The displays as an operator meets them, with the custom video: the
// screen sources are the monitors at their places in the desktop's units,
// the main display first and shown first; text typed with the Shift flag
// arrives exact; the clipboard goes both ways with the application; each
// monitor, selected in turn, shows its own picture and takes clicks at its
// centre and corners within a pixel; and the main display comes back
// (displays_operator.py, with monitors_app.py on the desktop).
void DesktopProcess::serve_the_displays(const fs::path& events, const fs::path& commands,
                                        const std::string& pixels, int main, const Env& env,
                                        const std::function<std::string()>& logs) {
  constexpr auto kOperatorBudget = 90s;
  Child operator_side =
      start_operator("displays_operator.py",
                     {"--events", events.string(), "--commands", commands.string(), "--pixels",
                      pixels, "--main", std::to_string(main)},
                     kOperatorBudget, env);
  ASSERT_TRUE(expect_the_operators_steps(
      operator_side, kOperatorBudget,
      {"the screen sources are the monitors", "the picture is the main display's",
       "typed with the Shift flag arrived exact", "reached the operator over CLP1",
       "is what the application pastes", "clicks at the centre and the corners landed"},
      [&] { return read_all(events) + logs(); }));
}

template <class Desktop>
void DesktopProcess::serve_the_displays_on_wayland(
    const std::vector<linux_host::wayland::testing::HeadlessMonitor>& monitors,
    bool accessibility_and_sound) {
  typename Desktop::Options desk;
  desk.monitors = monitors;
  desk.accessibility_and_sound = accessibility_and_sound;
  std::string pixels;
  for (const auto& m : monitors) {
    pixels +=
        (pixels.empty() ? "" : ",") + std::to_string(m.width) + "x" + std::to_string(m.height);
  }
  const auto primary =
      std::ranges::find_if(monitors, &linux_host::wayland::testing::HeadlessMonitor::primary);
  const int main = primary == monitors.end() ? 0 : static_cast<int>(primary - monitors.begin());
  auto desktop = start_wayland_desktop<Desktop>({}, 40s, {}, std::move(desk));
  if (!desktop) return skip_unless_failed();
  const fs::path events = desktop->home() / "events";
  const fs::path commands = desktop->home() / "commands";
  std::ofstream(commands).close();
  ::chmod(commands.c_str(), 0644);
  ASSERT_TRUE(start_wayland_app(
      *desktop, "monitors_app.py",
      {{"MONITORS_APP_EVENTS", events.string()}, {"MONITORS_APP_COMMANDS", commands.string()}},
      events, "ready ", 20s));
  ASSERT_TRUE(report_the_session(30s)) << read_all(output_);
  serve_the_displays(events, commands, pixels, main, {}, [&] {
    return read_all(desktop->home() / "app.out") + read_all(desktop->log_file());
  });
  app_.reset();
  desktop.reset();
  end_session_and_its_agents(20s);
}

// GNOME with two monitors in its logical layout, the second of 2560x1440
// pixels at scale 2 (1280x720 in the desktop's units) and the primary one:
// it is the main display.
TEST_F(DesktopProcess, TheDisplaysOfAGnomeDesktopWithTwoMonitorsOneAtScale2) {
  serve_the_displays_on_wayland<linux_host::wayland::testing::HeadlessMutter>(
      {{1280, 720, 1.0, false}, {2560, 1440, 2.0, true}});
}

// The same in a session that also has the accessibility bus and a sound
// server, as a desktop session has them.
TEST_F(DesktopProcess, TheDisplaysOfAGnomeDesktopWithTwoMonitorsAccessibilityAndSound) {
  serve_the_displays_on_wayland<linux_host::wayland::testing::HeadlessMutter>(
      {{1280, 720, 1.0, false}, {2560, 1440, 2.0, true}}, true);
}

// GNOME at a fractional scale (mutter's experimental
// scale-monitor-framebuffer, which the headless desktop turns on): the
// second monitor of 1920x1080 pixels at scale 1.5 (1280x720 in the
// desktop's units) and the primary one.
TEST_F(DesktopProcess, TheDisplaysOfAGnomeDesktopWithAMonitorAtAFractionalScale) {
  serve_the_displays_on_wayland<linux_host::wayland::testing::HeadlessMutter>(
      {{1280, 720, 1.0, false}, {1920, 1080, 1.5, true}});
}

// sway with two outputs, the second of 1920x1080 pixels at scale 1.5.
TEST_F(DesktopProcess, TheDisplaysOfASwayDesktopWithTwoOutputsOneScaled) {
  serve_the_displays_on_wayland<linux_host::wayland::testing::HeadlessSway>(
      {{1280, 720, 1.0, false}, {1920, 1080, 1.5, false}});
}

// An X server with two RandR monitors on its one screen, the second the
// primary one.
TEST_F(DesktopProcess, TheDisplaysOfAnXDesktopWithTwoMonitors) {
  std::string why;
  xvfb_ = linux_host::display::testing::XvfbServer::start(2560, 720, &why);
  if (!xvfb_) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  // The left one takes Xvfb's output ("screen"), whose own monitor would
  // otherwise cover both.
  ASSERT_TRUE(xvfb_->run({"xrandr", "--setmonitor", "left", "1280/338x720/190+0+0", "screen"}));
  ASSERT_TRUE(xvfb_->run({"xrandr", "--setmonitor", "*right", "1280/338x720/190+1280+0", "none"}));
  // The application, as desktop_app.py is, a client of the X server
  // without an account of its own.
  const fs::path events = root_ / "monitors-app.events";
  const fs::path commands = root_ / "monitors-app.commands";
  const fs::path app_output = root_ / "monitors-app.out";
  std::ofstream(commands).close();
  const std::string generation = start_desktop([&] {
    Child::Options app;
    app.env = {{"DISPLAY", xvfb_->display_name()},
               {"GDK_BACKEND", "x11"},
               {"NO_AT_BRIDGE", "1"},
               {"MONITORS_APP_EVENTS", events.string()},
               {"MONITORS_APP_COMMANDS", commands.string()},
               {"MONITORS_APP_MONITORS", "0,0,1280,720;1280,0,1280,720"}};
    app.output = app_output;
    app_.emplace(std::vector<std::string>{"/usr/bin/python3", tests_script("monitors_app.py")},
                 app);
  });
  ASSERT_FALSE(generation.empty());
  ASSERT_TRUE(wait_for([&] { return read_all(events).find("ready ") != std::string::npos; }, 20s))
      << read_all(app_output);
  serve_the_displays(events, commands, "1280x720,1280x720", 1, {{"DISPLAY", xvfb_->display_name()}},
                     [&] { return read_all(app_output); });
  end_session_and_its_agents(30s);
}

}  // namespace
}  // namespace pelm_service
