// The handle of one RMM worker process, whichever way it was started: a
// direct child of the service (tasks that run as root), or a launchd job in
// a user's GUI domain (tasks in a user's session). The supervisor's runs
// and the telemetry start use it for the worker's PID, to notice a root
// child's exit, and to stop the worker. It stands with the launchd jobs that
// start session workers (macos_launchd_worker.hpp); the RMM supervisor knows
// it as rmm::WorkerProcess.
//
//   auto child = rmm::spawn_root_worker(ex, exe, endpoint, task_id);
//   rmm::WorkerProcess worker(std::move(*child));
//   auto exited = co_await worker.wait_exit();     // "exit status: 0" (root children only)
//   co_await rmm::WorkerProcess::terminate(std::move(worker));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-service/src/platform/macos_launchd_session_worker.hpp"

namespace pelm_service::platform {

using pelm_base::async::Task;

class WorkerProcess {
 public:
  // A worker of another kind (tests).
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual std::optional<std::uint32_t> pid() const = 0;
    // Completes when the process has exited, with its exit status as text;
    // never for a worker whose exit is not watched.
    virtual Task<std::string> wait_exit() = 0;
    virtual Task<void> terminate() = 0;
  };

  // A root child, killed (and reaped in the background) if the handle goes
  // while it still runs.
  explicit WorkerProcess(pelm_base::process::Child child);
  // A session worker whose PID is known.
  explicit WorkerProcess(platform::macos_launchd::SessionWorker worker);
  explicit WorkerProcess(std::unique_ptr<Backend> backend);
  WorkerProcess(WorkerProcess&&) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  ~WorkerProcess();

  // Root child: its PID until its exit has been collected; session worker:
  // the PID found at launch.
  std::optional<std::uint32_t> pid() const;

  bool is_root_child() const;
  // The session form, or null.
  platform::macos_launchd::SessionWorker* session_worker();

  // Root child: completes when it exits, with "exit status: N" or
  // "signal: N" (or the wait's error text). The task keeps what it needs
  // alive by itself; it may be abandoned at any time. A session worker's
  // exit is not watched: the task never completes.
  Task<std::string> wait_exit() const;

  // Stops the worker; never fails to its caller. A root child that is still
  // running gets SIGKILL and up to 2 s to be reaped (then it is left to the
  // background reaper); a session worker is removed with terminate_inner,
  // a failure of which is logged ("session worker termination failed") and
  // left to the handle's own destruction.
  Task<void> terminate();
  // The same, consuming the handle.
  static Task<void> terminate(WorkerProcess worker);

  struct RootChild;

 private:
  std::variant<std::shared_ptr<RootChild>, platform::macos_launchd::SessionWorker,
               std::unique_ptr<Backend>>
      v_;
};

// Starts the worker as a direct child: "worker", "--service-endpoint",
// endpoint, "--task-id", task id (separate arguments); standard input and
// output on /dev/null; standard error forwarded line by line to the debug
// log ("worker: " + the line, field task_id, target pelm_service::rmm) by a
// detached job on `ex`'s runtime. The environment, working directory,
// account and process group are the service's, except that the
// registration token the service may have been given is not passed on.
std::expected<pelm_base::process::Child, pelm_base::error::OsError> spawn_root_worker(
    const pelm_base::async::Executor& ex, const std::string& executable,
    const std::string& endpoint, const std::string& task_id);

// Forwards a worker's standard error: one debug event per line (a trailing
// "\r" removed), a line longer than 65536 bytes forwarded in pieces of that
// size, a line that is not UTF-8 with replacement characters; ends at the
// end of the stream or at a read error. Blocking.
void forward_worker_output(pelm_base::process::Fd pipe, const std::string& task_id);

}  // namespace pelm_service::platform
