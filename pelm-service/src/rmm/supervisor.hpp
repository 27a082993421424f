// The RMM supervisor as the service runtime sees it: the owner of RMM query
// and stream runs, of the worker registry that the IPC server serves worker
// connections from, and of the telemetry worker start.
//
// STAND-IN: the RMM worker process is not part of this build, so there is no
// worker executable. As the supervisor does without one, every query is
// answered with the code "capability_missing" and no message, every stream
// request is logged and refused, no task is ever active, and "rmm.v1" is not
// advertised. Replace this file with the real supervisor when the worker
// lands; its interface is the one below.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-service/src/backend/events.hpp"
#include "pelm-service/src/rmm/telemetry_worker.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"

namespace pelm_service::rest {
class BackendRest;
}

namespace pelm_service::rmm {

using pelm_base::async::Task;

// One RMM task in progress (a query or a stream).
struct ActiveTask {
  std::string task_id;
  std::string kind;
};

class RmmSupervisor {
 public:
  struct Options {
    // The IPC socket path the workers connect to.
    std::string endpoint;
    std::chrono::steady_clock::duration worker_timeout = std::chrono::seconds(10);
    // The uid the telemetry worker must connect with: the service's own.
    std::uint32_t service_uid = 0;
  };

  static std::shared_ptr<RmmSupervisor> create(Options options);

  // Whether an RMM worker executable exists (then "rmm.v1" is advertised).
  bool available() const { return false; }
  // The reservations of worker runs, served by the IPC server.
  const std::shared_ptr<WorkerRegistry>& workers() const { return workers_; }
  // The telemetry part, for the telemetry supervisor.
  const std::shared_ptr<TelemetryStarter>& telemetry_starter() const { return telemetry_; }

  // Runs one query and posts its result with `rest` (none: nothing can be
  // posted). Ends normally, also on failure.
  Task<void> handle_query(std::shared_ptr<const rest::BackendRest> rest,
                          backend::RmmQueryEvent query);
  // Runs one stream on its own channel at `channel_url`.
  Task<void> handle_stream(backend::RmmStreamRequestedEvent stream, std::string channel_url,
                           bool allow_insecure_ws);
  // Copies of the table of active tasks, taken under the supervisor's lock.
  Task<std::vector<ActiveTask>> active_tasks();

 private:
  explicit RmmSupervisor(Options options);
  Options options_;
  std::shared_ptr<WorkerRegistry> workers_;
  std::shared_ptr<TelemetryStarter> telemetry_;
};

}  // namespace pelm_service::rmm
