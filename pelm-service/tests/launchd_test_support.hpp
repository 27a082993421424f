// A test root in which launchd jobs really run: the launchctl stand-in keeps
// its jobs there, the test agent program is installed there as the service's
// executable, a test account of its own (in no group but its own, with a
// home under /tmp; both removed when the harness goes) runs the user jobs, and the real IPC
// listener serves the agents and workers that connect. Needs root; the processes started drop
// privileges themselves.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/uuid/uuid.hpp"
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/events.hpp"
#include "pelm-service/src/ipc/macos/listener.hpp"
#include "pelm-service/src/ipc/macos/peer.hpp"
#include "pelm-service/src/platform/macos_launchd.hpp"
#include "pelm-service/src/platform/macos_launchd_agent.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace launchd_test {

namespace fs = std::filesystem;
namespace async = pelm_base::async;
namespace ml = pelm_service::platform::macos_launchd;
namespace log = pelm_base::log;
using namespace std::chrono_literals;

// Every log event as "LEVEL message fields" (no target).
class Capture final : public pelm_base::test_support::LogCapture {
 public:
  Capture() : pelm_base::test_support::LogCapture(LineForm::without_target) {}
  static std::shared_ptr<Capture> install() { return adopt(std::make_shared<Capture>()); }
};

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A process that is neither gone nor a zombie.
inline bool running(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Whether a thread of this process has the name (as the kernel cuts it).
inline bool has_thread_named(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = read_text(std::string("/proc/self/task/") + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == cut) found = true;
  }
  ::closedir(d);
  return found;
}

// Whether a thread that removes dropped jobs from launchd on its own still
// runs in this process.
inline bool launchd_removal_running() {
  for (const char* name : {"pelm-launchd-emergency-bootout", "pelm-launchd-cleanup",
                           "pelm-rmm-worker-emergency-bootout"}) {
    if (has_thread_named(name)) return true;
  }
  return false;
}

class Harness {
 public:
  // Why the test cannot run here: not root (skip_reason), or what failed
  // where it should have worked (unavailable); both empty when it can.
  std::string skip_reason;
  std::string unavailable;

  Harness() {
    if (::geteuid() != 0) {
      skip_reason = "needs root to make an account";
      return;
    }
    account_ = pelm_test_support::TestAccount::create("ljobs", true);
    if (!account_) {
      unavailable = "useradd failed";
      return;
    }
    char tmpl[] = "/tmp/pelm-ljobs-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);
    pelm_base::paths::set_test_root(root);
    fs::create_directories(root / "bin");
    fs::copy_file(PELM_LAUNCHD_TEST_AGENT, root / "bin" / "zedeviv");
    ::chmod((root / "bin" / "zedeviv").c_str(), 0755);
    char buf[PATH_MAX];
    executable = ::realpath((root / "bin" / "zedeviv").c_str(), buf);
    fs::create_directories(root / "test-agents");
    ::chmod((root / "test-agents").c_str(), 01777);
    runtime_dir = pelm_base::paths::system(pelm_base::paths::kLaunchAgentsDir);
    state_dir = pelm_base::paths::system(pelm_base::paths::kLaunchctlStateDir);
    fs::create_directories(state_dir);

    capture = std::make_shared<Capture>();
    log::reset_for_tests();
    (void)log::install(capture);

    fs::create_directories(root / "run");
    endpoint = (root / "run" / "agent-v1.sock").string();
    auto [etx, erx] =
        async::channel<pelm_service::ipc::AgentIpcEvent>(pelm_service::ipc::kAgentIpcEventCapacity);
    events.emplace(std::move(erx));
    auto [stx, srx] = async::watch<bool>(false);
    shutdown_tx.emplace(std::move(stx));
    auto listener = pelm_rmm_proto::framing::LocalListener::bind(rt.executor(), endpoint);
    if (!listener) {
      unavailable = "cannot bind " + endpoint;
      return;
    }
    (void)pelm_service::ipc::macos::set_endpoint_access(
        endpoint, pelm_service::ipc::macos::EndpointReach::every_account);
    served = rt.spawn(pelm_service::ipc::macos::run(std::move(*listener), endpoint, 10s, agents,
                                                    workers, std::move(etx), std::move(srx)));
    manager.emplace(runtime_dir, ml::LaunchPolicy{0}, executable, endpoint);
  }

  ~Harness() {
    manager.reset();
    if (shutdown_tx) (void)shutdown_tx->send(true);
    if (served.valid()) (void)served.blocking_join();
    rt.shutdown();
    if (!root.empty()) {
      // Dropped jobs are taken out of launchd by threads of their own: a
      // launchctl that one of them runs after the removal would make the
      // state directory again.
      (void)eventually([] { return !launchd_removal_running(); }, 30s);
      // Without their state the stand-in's supervisors stop their programs;
      // they may still be writing there while it goes.
      pelm_base::test_support::RootOnlyDir::remove_tree(root);
      pelm_base::paths::set_test_root({});
    }
    log::reset_for_tests();
  }

  std::uint32_t uid() const { return account_->uid(); }
  std::string account_name() const { return account_->name(); }
  std::string home() const { return account_->home(); }

  // A fresh agent instance id in the service's form (a UUID).
  static std::string new_id() { return pelm_base::uuid::random_uuid_v4(); }

  pelm_service::state::AgentReservation reservation(const std::string& id,
                                                    std::optional<std::uint32_t> target_uid,
                                                    bool login_window = false,
                                                    std::chrono::milliseconds limit = 20s) {
    pelm_service::state::AgentReservation r;
    r.os_session_generation = "gen-" + id;
    r.role = pelm_service::protocol::AgentRole("rc");
    r.agent_instance_id = id;
    r.os_session_id = login_window ? "macos:loginwindow" : "macos:cgs:257";
    r.expected_executable = executable;
    r.target_uid = target_uid;
    r.login_window = login_window;
    r.deadline = std::chrono::steady_clock::now() + limit;
    return r;
  }

  // What the test agent of `id` does (see launchd_test_agent.cpp).
  void set_mode(const std::string& id, const std::string& mode) {
    write_text(root / "test-agents" / (id + ".mode"), mode);
  }
  std::string report(const std::string& id) {
    return read_text(root / "test-agents" / (id + ".report"));
  }
  bool report_has(const std::string& id, const std::string& line,
                  std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return report(id).find(line) != std::string::npos; }, limit);
  }

  // The stand-in's injected failures.
  void set_faults(const std::string& json) { write_text(state_dir / "faults.json", json); }

  // Runs the stand-in itself.
  pelm_base::process::Output launchctl(std::vector<std::string> args) {
    auto out = pelm_base::process::run(ml::launchctl_command(std::move(args)));
    return out ? std::move(*out) : pelm_base::process::Output{};
  }
  bool loaded(const std::string& target) { return launchctl({"print", target}).status.success(); }
  // The stand-in's own record of a job (present while it is loaded).
  bool recorded(const std::string& domain_dir, const std::string& label) {
    return fs::exists(state_dir / "domains" / domain_dir / (label + ".job"));
  }

  ml::LaunchResult launch(pelm_service::state::AgentReservation r) {
    auto handle = manager->spawn_launch(rt.executor(), std::move(r), agents);
    auto joined = handle.blocking_join();
    if (!joined) return std::unexpected(ml::make_error(ml::ErrorKind::other, "join failed"));
    return std::move(*joined);
  }
  std::size_t job_count() {
    auto g = manager->jobs->blocking_lock();
    return g->size();
  }
  std::optional<ml::LaunchdAgentJob> take_job(std::uint32_t pid) {
    return rt.block_on(manager->take_job_with_pid(pid));
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(4, "ljobs-test")};
  fs::path root;
  std::string executable;
  fs::path runtime_dir;
  fs::path state_dir;
  std::string endpoint;
  std::shared_ptr<Capture> capture;
  std::shared_ptr<pelm_service::state::AgentRegistry> agents =
      pelm_service::state::AgentRegistry::create();
  std::shared_ptr<pelm_service::rmm::WorkerRegistry> workers =
      pelm_service::rmm::WorkerRegistry::create();
  std::optional<pelm_service::ipc::AgentIpcEventReceiver> events;
  std::optional<async::WatchSender<bool>> shutdown_tx;
  async::JoinHandle<std::expected<void, pelm_service::ipc::IpcError>> served;
  std::optional<ml::LaunchdAgentManager> manager;

 private:
  std::optional<pelm_test_support::TestAccount> account_;
};

}  // namespace launchd_test
