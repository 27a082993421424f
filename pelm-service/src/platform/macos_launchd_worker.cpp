// Session worker jobs: launch, PID proof, removal and emergency removal.
#include "pelm-service/src/platform/macos_launchd_worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_service::platform::macos_launchd {

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using linux_host::peer::Pidfd;
using namespace std::chrono_literals;

OsError join_error(const async::JoinError& e) {
  return make_error(ErrorKind::other, e.to_string());
}

// Polls launchd for the worker's PID until a process proven to be the
// worker shows up; the deadline is "launchd did not start the RMM worker".
Task<std::expected<std::uint32_t, OsError>> discover_worker_pid(const SessionWorker& worker,
                                                                Clock::time_point deadline) {
  const std::string target = worker.target();
  for (;;) {
    const auto now = Clock::now();
    const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
    if (left == Clock::duration::zero()) {
      co_return std::unexpected(
          make_error(ErrorKind::timed_out, "launchd did not start the RMM worker"));
    }
    std::vector<std::string> args{"print", target};
    const Clock::duration limit = std::min<Clock::duration>(left, 500ms);
    auto run = co_await launchctl_with_timeout(std::move(args), limit);
    if (run && run->status.success()) {
      if (const auto pid = parse_launchctl_pid(run->out)) {
        auto matches = worker_process_matches(*pid, worker.uid, worker.executable, worker.task_id);
        if (!matches) co_return std::unexpected(matches.error());
        if (*matches) co_return *pid;
      }
    }
    const Clock::duration pause = std::min<Clock::duration>(left, kPollInterval);
    co_await async::sleep(pause);
  }
}

}  // namespace

// ---- SessionWorker ----------------------------------------------------------------

SessionWorker::SessionWorker(std::string label_, std::filesystem::path plist_path_,
                             std::filesystem::path executable_, std::string task_id_,
                             std::uint32_t uid_)
    : label(std::move(label_)),
      plist_path(std::move(plist_path_)),
      executable(std::move(executable_)),
      task_id(std::move(task_id_)),
      uid(uid_) {}

SessionWorker::SessionWorker(SessionWorker&& other) noexcept
    : label(std::move(other.label)),
      plist_path(std::move(other.plist_path)),
      executable(std::move(other.executable)),
      task_id(std::move(other.task_id)),
      uid(other.uid),
      pid(other.pid),
      active(std::exchange(other.active, false)) {}

SessionWorker::~SessionWorker() {
  if (!active) return;
  try {
    start_background_launchctl("pelm-rmm-worker-emergency-bootout", {"bootout", target()},
                               plist_path);
  } catch (const std::exception& e) {
    PELM_WARN(kLogTarget, "could not start emergency RMM worker bootout", {"task_id", task_id},
              {"error", log::display(e.what())});
  }
  auto proven = prove();
  if (proven && *proven) (void)signal_proven(**proven, SIGKILL);
}

std::string SessionWorker::target() const { return "gui/" + std::to_string(uid) + "/" + label; }

std::expected<std::optional<Pidfd>, OsError> SessionWorker::prove() const {
  if (pid == 0) return std::optional<Pidfd>();
  return prove_process(pid, uid, executable, kTaskIdOption, task_id);
}

std::expected<void, OsError> SessionWorker::signal_if_matching(int signo) const {
  auto proven = prove();
  if (!proven) return std::unexpected(proven.error());
  if (!*proven) return {};
  return signal_proven(**proven, signo);
}

Task<std::expected<void, OsError>> SessionWorker::terminate_inner() {
  if (!active) co_return std::expected<void, OsError>{};
  const std::string where = target();
  std::optional<OsError> removal_error;
  std::vector<std::string> args{"bootout", where};
  auto run = co_await launchctl_with_timeout(std::move(args), kLaunchctlLimit);
  if (!run) {
    PELM_WARN(kLogTarget, "launchctl bootout of the RMM worker failed", {"target", where},
              {"error", log::display(run.error())});
    removal_error = run.error();
  } else if (!run->status.success() && !launchctl_job_absent(*run)) {
    OsError e = launchctl_error("bootout", *run);
    PELM_WARN(kLogTarget, "RMM worker job removal failed; using verified PID cleanup",
              {"target", where}, {"error", log::display(e)});
    removal_error = std::move(e);
  }

  if (auto sent = signal_if_matching(SIGTERM); !sent) co_return std::unexpected(sent.error());
  const auto grace_end = Clock::now() + kSignalGrace;
  for (;;) {
    auto proven = prove();
    if (!proven) co_return std::unexpected(proven.error());
    if (!*proven || Clock::now() >= grace_end) break;
    co_await async::sleep(kPollInterval);
  }
  if (auto sent = signal_if_matching(SIGKILL); !sent) co_return std::unexpected(sent.error());

  // The job file is the only way back to a job launchd may still hold.
  if (removal_error) co_return std::unexpected(*removal_error);
  auto remove = [file = plist_path]() -> std::expected<void, OsError> {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(OsError::last());
    return {};
  };
  auto removed = co_await async::run_blocking(remove);
  if (!removed) co_return std::unexpected(join_error(removed.error()));
  if (!*removed) co_return std::unexpected(removed->error());
  active = false;
  co_return std::expected<void, OsError>{};
}

// ---- launch ---------------------------------------------------------------------------

Task<std::expected<rmm::WorkerProcess, OsError>> launch_worker(
    LaunchdAgentManager manager, WorkerLaunchRequest request,
    std::optional<protocol::DiscoveredSession> target) {
  if (!target) {
    const async::Executor ex = co_await async::current_executor;
    auto child =
        rmm::spawn_root_worker(ex, request.executable.string(), request.endpoint, request.task_id);
    if (!child) co_return std::unexpected(child.error());
    co_return rmm::WorkerProcess(std::move(*child));
  }
  if (auto ok = manager.policy.check_launcher_identity(kWorkerLaunchKind); !ok) {
    co_return std::unexpected(ok.error());
  }
  if (target->login || !target->uid || *target->uid == 0) {
    co_return std::unexpected(make_error(
        ErrorKind::invalid_input, "macOS session worker target must be a non-root user session"));
  }
  const std::uint32_t uid = *target->uid;
  if (manager.policy.uid != 0 && manager.policy.uid != uid) {
    co_return std::unexpected(make_error(ErrorKind::permission_denied,
                                         "user mode only bootstraps into its own GUI domain"));
  }
  auto cleaned = co_await manager.ensure_stale_cleanup();
  if (!cleaned) co_return std::unexpected(cleaned.error());

  auto lookup = [uid] { return account_for_uid(uid); };
  auto account = co_await async::run_blocking(lookup);
  if (!account) co_return std::unexpected(join_error(account.error()));
  if (!*account) co_return std::unexpected(account->error());

  auto label = worker_label(uid, request.task_id);
  if (!label) co_return std::unexpected(label.error());
  const std::filesystem::path plist_path = job_file_path(manager.runtime_dir, *label);

  if (Clock::now() >= request.deadline) {
    co_return std::unexpected(make_error(
        ErrorKind::timed_out, "RMM worker reservation expired before launchd job creation"));
  }
  auto text = worker_plist(*label, request, **account, uid);
  if (!text) co_return std::unexpected(text.error());
  auto write = [plist_path, body = std::move(*text)] {
    return write_private_file(plist_path, body);
  };
  auto written = co_await async::run_blocking(write);
  if (!written) co_return std::unexpected(join_error(written.error()));
  if (!*written) co_return std::unexpected(written->error());

  SessionWorker worker(*label, plist_path, request.executable, request.task_id, uid);
  std::vector<std::string> args{"bootstrap", "gui/" + std::to_string(uid), plist_path.string()};
  auto loaded = co_await launchctl_before_deadline(request.deadline, std::move(args));
  if (!loaded) {
    (void)co_await worker.terminate_inner();
    co_return std::unexpected(loaded.error());
  }
  if (!loaded->status.success()) {
    OsError e = launchctl_error("bootstrap", *loaded);
    (void)co_await worker.terminate_inner();
    co_return std::unexpected(std::move(e));
  }

  auto pid = co_await discover_worker_pid(worker, request.deadline);
  if (!pid) {
    (void)co_await worker.terminate_inner();
    co_return std::unexpected(pid.error());
  }
  worker.pid = *pid;
  co_return rmm::WorkerProcess(std::move(worker));
}

}  // namespace pelm_service::platform::macos_launchd
