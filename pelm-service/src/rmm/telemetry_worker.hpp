// Starting the telemetry worker: an RMM worker that runs the telemetry task
// for the machine as a whole, as a direct child of the service, and whose
// frames reach the service through the worker connection's relay.
//
// The start uses the worker registry of the worker connection: it reserves a
// task id with the telemetry task frame, launches the worker, records its
// pid, and waits for whichever comes first: the worker's exit, the run's
// outcome (the worker connected and took its task), or the worker time-out
// plus 2 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-service/src/rest/telemetry_policy.hpp"
#include "pelm-service/src/rmm/worker_process.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"

namespace pelm_service::rmm {

// Launches the worker of a reservation (for telemetry, without an OS
// session: as a direct child).
using WorkerLauncher =
    std::function<Task<std::expected<std::unique_ptr<WorkerProcess>, std::string>>(
        const WorkerReservation& reservation)>;

struct TelemetryStartError {
  std::string code;
  std::string message;  // empty: none
};

struct TelemetryWorker {
  std::string task_id;
  std::unique_ptr<WorkerProcess> process;
  pelm_base::async::Receiver<pelm_rmm_proto::WorkerFrame> frames;
};

struct TelemetryStarterOptions {
  // None: no RMM worker is installed (and "rmm.v1" is not advertised).
  std::optional<std::filesystem::path> worker_executable;
  std::chrono::milliseconds worker_timeout{10000};
  std::shared_ptr<WorkerRegistry> registry;
  WorkerLauncher launch;
  // The user id the connecting worker must have: the service's own.
  std::uint32_t expected_uid = 0;
};

// The telemetry part of the RMM supervisor.
class TelemetryStarter {
 public:
  explicit TelemetryStarter(TelemetryStarterOptions options) : options_(std::move(options)) {}

  bool has_worker_executable() const { return options_.worker_executable.has_value(); }

  // One start, never retried here. Failures: "capability_missing" (no
  // executable), "worker_failed" with "spawn failed: ", "reservation lost: ",
  // "worker exited before taking the task: " or the outcome's text,
  // "timeout", or a query result's own code and message.
  Task<std::expected<TelemetryWorker, TelemetryStartError>> start_telemetry(
      std::uint64_t interval_ms, rest::ProcessCpuDetector detector);

 private:
  TelemetryStarterOptions options_;
};

// The "rmm_telemetry_task" frame of a reservation.
pelm_rmm_proto::ServiceFrame telemetry_task_frame(const std::string& task_id,
                                                  std::uint64_t interval_ms,
                                                  const rest::ProcessCpuDetector& detector);

}  // namespace pelm_service::rmm
