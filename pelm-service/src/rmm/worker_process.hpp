// The handle of one RMM worker process, whichever way it was started: a
// direct child of the service (tasks that run as root), or a launchd job in
// a user's GUI domain (tasks in a user's session). The supervisor uses it
// for the worker's PID and to stop the worker.
//
// Kept small on purpose: the worker launch needs it; the RMM supervisor
// owns its further growth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-service/src/platform/macos_launchd_session_worker.hpp"

namespace pelm_service::rmm {

using pelm_base::async::Task;

class WorkerProcess {
 public:
  // A root child, killed if the handle goes while it still runs.
  explicit WorkerProcess(pelm_base::process::Child child);
  // A session worker whose PID is known.
  explicit WorkerProcess(platform::macos_launchd::SessionWorker worker);
  WorkerProcess(WorkerProcess&&) noexcept = default;

  // Root child: its PID until its exit has been collected; session worker:
  // the PID found at launch.
  std::optional<std::uint32_t> pid() const;

  bool is_root_child() const;
  // The session form, or null.
  platform::macos_launchd::SessionWorker* session_worker();

  // Stops the worker and consumes the handle; never fails to its caller. A
  // root child gets SIGKILL (unless it has exited) and up to 2 s to be
  // reaped; a session worker is removed with terminate_inner, a failure of
  // which is logged ("session worker termination failed") and left to the
  // handle's own drop.
  static Task<void> terminate(WorkerProcess worker);

 private:
  std::variant<pelm_base::process::Child, platform::macos_launchd::SessionWorker> v_;
};

// Starts the worker as a direct child: "worker", "--service-endpoint",
// endpoint, "--task-id", task id; standard input and output on /dev/null,
// standard error forwarded line by line to the debug log ("worker: " + the
// line, target pelm_service::rmm) by a detached job on `ex`'s runtime.
std::expected<pelm_base::process::Child, pelm_base::error::OsError> spawn_root_worker(
    const pelm_base::async::Executor& ex, const std::string& executable,
    const std::string& endpoint, const std::string& task_id);

}  // namespace pelm_service::rmm
