#include "pelm-service/src/rmm/telemetry_worker.hpp"

#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-service/src/device/record.hpp"

namespace pelm_service::rmm {

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace process = pelm_base::process;
constexpr std::string_view kTarget = "pelm_service::rmm";

TelemetryStartError worker_failed(std::string message) {
  return TelemetryStartError{"worker_failed", std::move(message)};
}

}  // namespace

pelm_rmm_proto::ServiceFrame telemetry_task_frame(const std::string& task_id,
                                                  std::uint64_t interval_ms,
                                                  const telemetry::ProcessCpuDetector& detector) {
  pelm_rmm_proto::TelemetryDetectors detectors;
  detectors.process_cpu = pelm_rmm_proto::ProcessCpuDetector{
      detector.enabled, detector.core_fraction, detector.seconds, detector.cooldown_seconds};
  return pelm_rmm_proto::RmmTelemetryTask{task_id, interval_ms, detectors};
}

Task<std::expected<TelemetryWorker, TelemetryStartError>> TelemetryStarter::start_telemetry(
    std::uint64_t interval_ms, telemetry::ProcessCpuDetector detector) {
  // 1. Without a worker executable nothing starts.
  if (!options_.worker_executable) {
    co_return std::unexpected(TelemetryStartError{"capability_missing", {}});
  }
  // 2. The reservation.
  const std::string task_id = device::random_uuid_v4();
  WorkerReservation reservation{
      .task_id = task_id,
      .expected_executable = options_.worker_executable->string(),
      .task_frame = telemetry_task_frame(task_id, interval_ms, detector),
      .target_uid = options_.expected_uid,
      .target_os_session = std::nullopt,
      .launched_pid = std::nullopt,
      .deadline = Clock::now() + options_.worker_timeout,
      .run_timeout = options_.worker_timeout,
  };
  PELM_DEBUG(kTarget, "telemetry worker reserved", {"task_id", task_id},
             {"interval_ms", interval_ms});

  // The reservation goes whatever way the start ends, also when its task is
  // aborted between the steps: then a task of its own removes it.
  struct Reserved {
    async::Executor ex;
    std::shared_ptr<WorkerRegistry> registry;
    std::string task_id;
    bool armed = true;
    ~Reserved() {
      if (armed) (void)async::spawn(ex, registry->remove(task_id));
    }
  };

  // 4. Insert it and keep the outcome's receiver.
  const async::Executor ex = co_await async::current_executor;
  auto outcome = co_await options_.registry->insert(reservation);
  Reserved reserved{ex, options_.registry, task_id};
  auto remove = [&]() -> Task<void> {
    reserved.armed = false;
    co_await options_.registry->remove(task_id);
  };

  // 5. Launch.
  auto launched = co_await options_.launch(reservation);
  if (!launched) {
    co_await remove();
    co_return std::unexpected(worker_failed("spawn failed: " + launched.error()));
  }
  std::unique_ptr<WorkerProcess> worker = std::move(*launched);

  // 6. Record its pid; a refusal says why (no live reservation, or one
  // that has a pid already).
  if (auto pid = worker->pid()) {
    auto committed =
        co_await options_.registry->commit_pid(task_id, static_cast<std::int32_t>(*pid));
    if (!committed) {
      co_await remove();
      co_await worker->terminate();
      co_return std::unexpected(worker_failed("reservation lost: " + committed.error()));
    }
  }

  // 7. Exit, outcome or time limit.
  auto exit_task = async::spawn(ex, worker->wait_exit());
  const auto limit = async::Deadline::after(options_.worker_timeout + std::chrono::seconds(2));
  auto first = co_await async::select(async::on(exit_task), async::on(outcome), limit.source());
  if (first.index() == 0) {
    co_await remove();
    auto& exited = std::get<0>(first);
    const std::string status = exited ? *exited : exited.error().to_string();
    co_return std::unexpected(worker_failed("worker exited before taking the task: " + status));
  }
  exit_task.abort();
  (void)co_await exit_task.join();

  // 8. The reservation goes, whatever the outcome.
  co_await remove();

  if (first.index() == 1) {
    auto& got = std::get<1>(first);
    if (got) {
      // 9. Attached: the worker runs on.
      if (auto* t = std::get_if<WorkerOutcome::Telemetry>(&got->v)) {
        co_return TelemetryWorker{task_id, std::move(worker), std::move(t->frames)};
      }
    }
    // 10. Any other outcome.
    co_await worker->terminate();
    if (!got) {
      PELM_WARN(kTarget, "rmm worker reservation was dropped before a result",
                {"task_id", task_id});
      co_return std::unexpected(worker_failed("worker never connected"));
    }
    if (auto* r = std::get_if<WorkerOutcome::Result>(&got->v)) {
      if (r->result.is_ok()) {
        co_return std::unexpected(worker_failed("telemetry worker answered a query result"));
      }
      co_return std::unexpected(TelemetryStartError{r->result.error.value_or("worker_failed"),
                                                    r->result.message.value_or("")});
    }
    if (std::get_if<WorkerOutcome::StreamAttached>(&got->v) != nullptr) {
      PELM_WARN(kTarget, "query worker sent rmm_stream_attached", {"task_id", task_id});
      co_return std::unexpected(worker_failed("query worker answered as a stream"));
    }
    const auto& failed = std::get<WorkerOutcome::Failed>(got->v);
    PELM_WARN(kTarget, "rmm worker failed", {"task_id", task_id}, {"detail", failed.error});
    co_return std::unexpected(worker_failed(failed.error));
  }
  // The time limit passed.
  PELM_WARN(kTarget, "rmm worker deadline expired; killing it", {"task_id", task_id});
  co_await worker->terminate();
  co_return std::unexpected(TelemetryStartError{"timeout", {}});
}

}  // namespace pelm_service::rmm
