// Session agents as launchd jobs: the manager shared by every launch, the
// record of one launched job with its orderly and emergency removal, the
// launch itself with the proof and commit of the agent's PID, and the guard
// that undoes a half-made launch.
//
//   LaunchdAgentManager manager(dir, LaunchPolicy{0}, exe, endpoint);
//   auto launch = manager.spawn_launch(ex, reservation, registry);
//   auto pid = co_await launch.join();           // the proven agent's PID
//   ...
//   auto job = co_await manager.take_job_with_pid(pid);
//   if (job) co_await job->terminate();
//
// A job file is a recovery marker: written before the job is loaded,
// deleted only after launchd removed the job (or had none) and its process
// is proven gone. A job dropped while it still needs removal is booted out
// on the thread "pelm-launchd-emergency-bootout", and its proven process is
// killed at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pelm-base/src/async/once_cell.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-service/src/platform/macos_launchd.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::platform::macos_launchd {

using pelm_base::async::Executor;

// How long a stop waits for the proven process after SIGTERM, and again
// after SIGKILL.
inline constexpr std::chrono::milliseconds kSignalGrace{500};
inline constexpr std::chrono::milliseconds kPollInterval{10};

// One launched agent. Move-only; a moved-from job needs no removal.
class LaunchdAgentJob {
 public:
  LaunchdAgentJob(std::string label, std::string agent_instance_id,
                  std::filesystem::path plist_path, std::filesystem::path executable,
                  std::uint32_t uid, bool login_window);
  LaunchdAgentJob(LaunchdAgentJob&& other) noexcept;
  LaunchdAgentJob& operator=(LaunchdAgentJob&&) = delete;
  LaunchdAgentJob(const LaunchdAgentJob&) = delete;
  LaunchdAgentJob& operator=(const LaunchdAgentJob&) = delete;
  // Emergency removal while the job still needs removal.
  ~LaunchdAgentJob();

  // Boots the job out (5 s), stops its proven process (SIGTERM, 500 ms,
  // SIGKILL, 500 ms) and deletes its job file. A job that needs no removal
  // is left alone. On failure the job file stays and the job still needs
  // removal.
  Task<std::expected<void, OsError>> terminate();

  // Whether the committed PID is, right now, this job's agent process.
  std::expected<bool, OsError> matches_live_process() const;
  // Sends `signo` to the committed PID if it is this job's agent right now.
  std::expected<void, OsError> signal_if_matching(int signo) const;

  // The removal's launchctl arguments and the "target" log text.
  std::vector<std::string> removal_arguments() const;
  std::string removal_target() const;

  std::string label;
  std::string agent_instance_id;
  std::filesystem::path plist_path;
  std::filesystem::path executable;
  std::optional<std::uint32_t> pid;
  std::uint32_t uid = 0;
  bool login_window = false;
  bool needs_removal = true;

 private:
  std::expected<std::optional<linux_host::peer::Pidfd>, OsError> prove() const;
};

// The launch result: the PID of the proven agent process.
using LaunchResult = std::expected<std::uint32_t, OsError>;

// Shared by the runtime, every launch task and the clean-ups. Copies share
// the job map and the stale clean-up's once-cell.
class LaunchdAgentManager {
 public:
  using JobMap = std::map<std::string, LaunchdAgentJob>;

  LaunchdAgentManager(std::filesystem::path runtime_dir, LaunchPolicy policy,
                      std::filesystem::path executable, std::string endpoint);

  // Starts a task on `ex` that launches the reserved agent with a copy of
  // this manager.
  pelm_base::async::JoinHandle<LaunchResult> spawn_launch(
      const Executor& ex, state::AgentReservation reservation,
      std::shared_ptr<state::AgentRegistry> registry) const;

  // Launches the reserved agent and commits its proven PID in the job map
  // and in the reservation. Keep the manager alive until it ends (or use
  // spawn_launch).
  Task<LaunchResult> launch_agent(state::AgentReservation reservation,
                                  std::shared_ptr<state::AgentRegistry> registry) const;

  // Runs the stale-job clean-up unless it has succeeded in this process;
  // concurrent callers wait for the one running it.
  Task<std::expected<void, OsError>> ensure_stale_cleanup() const;

  // Takes the first job whose committed PID is `pid` out of the map.
  Task<std::optional<LaunchdAgentJob>> take_job_with_pid(std::uint32_t pid) const;

  std::filesystem::path runtime_dir;
  LaunchPolicy policy;
  std::filesystem::path executable;
  std::string endpoint;
  std::shared_ptr<pelm_base::async::Mutex<JobMap>> jobs;
  std::shared_ptr<pelm_base::async::OnceCell<std::monostate>> stale_cleanup;
};

// Armed from the moment a launched job enters the job map until its PID is
// committed in the reservation. Dropped armed (the launch was abandoned), it
// removes the job: as a task on the runtime the dropping thread runs, or on
// a thread "pelm-launchd-cleanup" of its own with a private runtime.
class PendingLaunchCleanup {
 public:
  // `ex`: the executor of the launch, whose runtime the drop uses when it
  // happens on one of that runtime's threads.
  PendingLaunchCleanup(LaunchdAgentManager manager, std::string agent_instance_id,
                       std::optional<Executor> ex);
  PendingLaunchCleanup(const PendingLaunchCleanup&) = delete;
  PendingLaunchCleanup& operator=(const PendingLaunchCleanup&) = delete;
  ~PendingLaunchCleanup();

  // Takes the job out of the map and terminates it.
  Task<void> rollback();
  // Disarms the guard.
  std::optional<std::string> disarm() { return std::exchange(agent_instance_id, std::nullopt); }

  LaunchdAgentManager manager;
  std::optional<std::string> agent_instance_id;

 private:
  std::optional<Executor> executor_;
};

// Removes the job of `agent_instance_id` from the manager's map and
// terminates it; a failure is the terminate's error. Nothing to do when the
// map has no such job.
Task<std::expected<void, OsError>> remove_pending_job(LaunchdAgentManager manager,
                                                      std::string agent_instance_id);

}  // namespace pelm_service::platform::macos_launchd
