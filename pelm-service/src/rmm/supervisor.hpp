// The RMM supervisor: the service's owner of RMM work. Every rmm_query and
// every rmm_stream_requested from the backend ends up in one of its runs;
// the worker connection serves worker links from its registry; the
// telemetry supervisor starts its worker through it.
//
//   auto rmm = rmm::RmmSupervisor::create({.endpoint = config.local_endpoint,
//                                          .worker_timeout = 10s, .platform = host,
//                                          .catalog = sessions});
//   co_await rmm->handle_query(rest, std::move(query));     // runs it and posts its result
//   co_await rmm->handle_stream(std::move(stream), channel_url, allow_insecure_ws);
//
// At creation the service's own executable (the worker is the same program
// started as "worker") is checked; without a safe one every request is
// answered "capability_missing" and "rmm.v1" is not advertised. Requests are
// validated (kind, class, context), resolved to a target (root, or an OS
// session of the catalog), admitted by one of three pools taken without
// waiting (4 client queries, 2 backend queries, 8 streams), and run in a
// worker of their own reserved under a one-shot task id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-rmm-proto/src/lib/task.hpp"
#include "pelm-service/src/backend/events.hpp"
#include "pelm-service/src/rest/slot.hpp"
#include "pelm-service/src/rmm/telemetry_worker.hpp"
#include "pelm-service/src/rmm/worker_process.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace pelm_service::rest {
class BackendRest;
}
namespace pelm_service::platform::macos {
class HostPlatform;
}

namespace pelm_service::rmm {

using pelm_base::async::Task;
using pelm_rmm_proto::Context;
using pelm_rmm_proto::TaskKind;
using pelm_rmm_proto::TaskResult;

inline constexpr std::size_t kQuerySlots = 4;
inline constexpr std::size_t kBackendQuerySlots = 2;
inline constexpr std::size_t kStreamSlots = 8;
inline constexpr std::chrono::seconds kStreamAttachTimeout{40};
inline constexpr std::chrono::seconds kStreamHardCap{43200};

// One RMM task in progress: a query or a stream.
struct ActiveTask {
  std::string task_id;
  std::string kind;
  // The stream's id; empty for a query.
  std::string stream_id;
  std::chrono::steady_clock::time_point started{};
};

// The time budget of a kind: 120 s for report.all, 60 s for the software
// inventory, 75 s for shell.exec, 30 s for the rest.
std::chrono::seconds kind_budget(TaskKind kind);

// Checks a request's kind (one of the 28 names; of the right class) and its
// context (decoded, or the kind's default; allowed for the kind). A failure
// is the result to report instead of running anything.
std::expected<std::pair<TaskKind, Context>, TaskResult> validate_request(
    std::string_view kind, const std::optional<pelm_base::json::Value>& context, bool stream);

// The worker check: the canonical path of `executable`, accepted when it is
// a regular file owned by root or `service_uid`, not writable by group or
// others, and executable. Errors: "worker is not a regular file: <path>",
// "unsafe worker executable: <path>", or the system error's text.
std::expected<std::filesystem::path, std::string> check_worker_executable(
    const std::filesystem::path& executable, std::uint32_t service_uid);

// How a wait for a worker's outcome ended.
struct OutcomeClosed {};
struct DeadlinePassed {};
using OutcomeEnd = std::variant<WorkerOutcome, OutcomeClosed, DeadlinePassed>;

// The result an end gives (the worker's own result, or a failure with the
// texts of the query runs; each logged as a warning naming the task).
TaskResult outcome_to_result(OutcomeEnd end, std::string_view task_id);

// The catalog behind the runtime's lock.
using SharedCatalog = pelm_base::async::Mutex<state::SessionCatalog>;

class RmmSupervisor {
 public:
  struct Options {
    // The service's IPC socket path, every worker's --service-endpoint.
    std::string endpoint;
    // How long a reservation waits for its worker (agent_bootstrap_timeout_ms).
    std::chrono::steady_clock::duration worker_timeout = std::chrono::seconds(10);
    // The service's user (the telemetry worker and root workers run as it).
    std::uint32_t service_uid = 0;
    // The host platform that launches session workers; without it session
    // targets cannot be launched.
    std::shared_ptr<const platform::macos::HostPlatform> platform;
    // The OS sessions; without them session contexts find no session.
    std::shared_ptr<SharedCatalog> catalog;
    // The executable to check and start as the worker; the running one when
    // absent.
    std::optional<std::filesystem::path> executable;
  };

  static std::shared_ptr<RmmSupervisor> create(Options options);

  // Whether the worker executable passed its check ("rmm.v1" is advertised
  // exactly then).
  bool available() const { return worker_executable_.has_value(); }
  const std::optional<std::filesystem::path>& worker_executable() const {
    return worker_executable_;
  }
  // The reservations of worker runs, served by the IPC server.
  const std::shared_ptr<WorkerRegistry>& workers() const { return registry_; }
  // The telemetry part, for the telemetry supervisor.
  const std::shared_ptr<TelemetryStarter>& telemetry_starter() const { return telemetry_; }

  // Runs one query and posts its result with `rest` (none: the result is
  // dropped). Ends normally, also on failure.
  Task<void> handle_query(std::shared_ptr<const rest::BackendRest> rest,
                          backend::RmmQueryEvent query);
  // The run without the report (`query_id` only names it in the log).
  Task<TaskResult> run_query_from(std::string kind, pelm_base::json::Value params,
                                  std::optional<pelm_base::json::Value> context,
                                  bool backend_origin, std::string query_id = {});

  // Runs one stream on its own channel at `channel_url`; only logs its end.
  Task<void> handle_stream(backend::RmmStreamRequestedEvent stream, std::string channel_url,
                           bool allow_insecure_ws);
  // The end reason of an attached stream ("worker connection dropped",
  // "worker exited", "hard cap"), or the failed result.
  Task<std::variant<std::string, TaskResult>> run_stream(backend::RmmStreamRequestedEvent stream,
                                                         std::string channel_url,
                                                         bool allow_insecure_ws);

  // Copies of the table of active tasks.
  Task<std::vector<ActiveTask>> active_tasks();

  // The OS sessions and the host platform, for a runtime that builds them
  // after the supervisor; runs started afterwards use them.
  void attach_sessions(std::shared_ptr<SharedCatalog> catalog);
  void attach_platform(std::shared_ptr<const platform::macos::HostPlatform> platform);
  // The runtime's current backend session handle: a result refused because
  // the session it was posted with has been renewed meanwhile is posted once
  // more with the handle found there.
  void attach_rest_slot(std::shared_ptr<rest::RestSlot> slot);
  // Whether queries in a login session can be launched (a host platform is
  // attached).
  bool launches_session_workers() const { return platform() != nullptr; }

  // Test builds: the hard cap of attached streams.
#ifdef PELM_TEST_HOOKS
  void set_stream_hard_cap_for_tests(std::chrono::steady_clock::duration cap) { hard_cap_ = cap; }
#endif

 private:
  explicit RmmSupervisor(Options options);

  struct Target {
    std::optional<state::SessionEntry> session;  // none: root
  };
  Task<std::expected<Target, TaskResult>> session_target(const Context& context);
  WorkerReservation reservation_for(std::string task_id, pelm_rmm_proto::ServiceFrame frame,
                                    const Target& target,
                                    std::chrono::steady_clock::duration task_timeout) const;
  Task<std::expected<WorkerProcess, std::string>> launch(const WorkerReservation& reservation,
                                                         const Target& target);
  Task<TaskResult> execute_query(WorkerReservation reservation, Target target,
                                 std::chrono::seconds budget);
  Task<std::variant<std::string, TaskResult>> execute_stream(
      WorkerReservation reservation, Target target,
      std::chrono::steady_clock::duration attach_wait);

  std::shared_ptr<SharedCatalog> catalog() const;
  std::shared_ptr<const platform::macos::HostPlatform> platform() const;
  std::shared_ptr<rest::RestSlot> rest_slot() const;
  static Task<rest::RestResult<void>> post_result(const rest::BackendRest& rest, std::string path,
                                                  std::string body);

  Options options_;
  mutable std::mutex host_mu_;  // guards options_.catalog, options_.platform and rest_slot_
  std::shared_ptr<rest::RestSlot> rest_slot_;
  std::optional<std::filesystem::path> worker_executable_;
  std::shared_ptr<WorkerRegistry> registry_;
  std::shared_ptr<TelemetryStarter> telemetry_;
  std::shared_ptr<pelm_base::async::Semaphore> query_slots_;
  std::shared_ptr<pelm_base::async::Semaphore> backend_query_slots_;
  std::shared_ptr<pelm_base::async::Semaphore> stream_slots_;
  pelm_base::async::Mutex<std::vector<ActiveTask>> active_;
  std::chrono::steady_clock::duration hard_cap_ = kStreamHardCap;
};

}  // namespace pelm_service::rmm
