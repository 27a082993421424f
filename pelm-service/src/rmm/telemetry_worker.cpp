#include "pelm-service/src/rmm/telemetry_worker.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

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

// A worker started as a direct child. One watcher task owns the child and
// reaps it; everything else reaches the process through its pidfd (which no
// reused pid can confuse) and learns of its exit through a watch.
class ChildWorker final : public TelemetryProcess {
 public:
  struct Shared {
    pid_t pid = -1;
    std::atomic<bool> reaped{false};
    process::Fd pidfd;
    std::optional<async::WatchReceiver<std::optional<std::string>>> exit;
  };

  ChildWorker(const async::Executor& ex, process::Child child)
      : shared_(std::make_shared<Shared>()) {
    shared_->pid = child.pid();
    shared_->pidfd = process::Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    auto [tx, rx] = async::watch<std::optional<std::string>>(std::nullopt);
    shared_->exit.emplace(std::move(rx));
    auto watcher = watch_exit(std::move(child), std::move(tx), shared_);
    (void)async::spawn(ex, std::move(watcher));
  }
  // Dropping the handle kills the child; the watcher reaps it.
  ~ChildWorker() override { kill(); }

  std::optional<std::int32_t> pid() const override {
    if (shared_->reaped.load(std::memory_order_acquire)) return std::nullopt;
    return static_cast<std::int32_t>(shared_->pid);
  }

  Task<std::string> exit_wait() override { return wait_for_exit(shared_); }

  Task<void> terminate() override {
    kill();
    auto text = co_await wait_for_exit(shared_);
    (void)text;
  }

 private:
  void kill() {
    if (shared_->pidfd && !shared_->reaped.load(std::memory_order_acquire)) {
      ::syscall(SYS_pidfd_send_signal, shared_->pidfd.get(), SIGKILL, nullptr, 0);
    }
  }
  static Task<void> watch_exit(process::Child child,
                               async::WatchSender<std::optional<std::string>> tx,
                               std::shared_ptr<Shared> shared) {
    auto status = co_await child.wait_async();
    shared->reaped.store(true, std::memory_order_release);
    (void)tx.send_replace(status ? status->to_string() : status.error().to_string());
  }
  // Holds only the shared state, so it stays valid when the handle goes.
  static Task<std::string> wait_for_exit(std::shared_ptr<Shared> shared) {
    auto rx = *shared->exit;
    auto done =
        co_await rx.wait_for([](const std::optional<std::string>& v) { return v.has_value(); });
    if (!done) co_return std::string("the worker's process handle is gone");
    co_return *(**done);
  }

  std::shared_ptr<Shared> shared_;
};

TelemetryStartError worker_failed(std::string message) {
  return TelemetryStartError{"worker_failed", std::move(message)};
}

}  // namespace

std::expected<std::unique_ptr<TelemetryProcess>, std::string> spawn_telemetry_worker(
    const pelm_base::async::Executor& ex, const std::filesystem::path& executable,
    const std::string& socket_path, const std::string& task_id) {
  process::Command cmd(executable.string());
  cmd.arg("worker").arg("--service-endpoint").arg(socket_path).arg("--task-id").arg(task_id);
  cmd.stdin_mode(process::Stdio::Null).stdout_mode(process::Stdio::Null);
  cmd.stderr_mode(process::Stdio::Inherit);
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(child.error().to_string());
  return std::make_unique<ChildWorker>(ex, std::move(*child));
}

pelm_rmm_proto::ServiceFrame telemetry_task_frame(const std::string& task_id,
                                                  std::uint64_t interval_ms,
                                                  const telemetry::ProcessCpuDetector& detector) {
  json::Object process_cpu{{"enabled", detector.enabled},
                           {"core_fraction", detector.core_fraction},
                           {"seconds", detector.seconds},
                           {"cooldown_seconds", detector.cooldown_seconds}};
  json::Object detectors{{"process_cpu", std::move(process_cpu)}};
  json::Object rest{{"interval_ms", interval_ms}, {"detectors", std::move(detectors)}};
  return pelm_rmm_proto::ServiceFrame(pelm_rmm_proto::ServiceFrame::Variant::RmmTelemetryTask,
                                      task_id, std::move(rest));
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
  std::unique_ptr<TelemetryProcess> worker = std::move(*launched);

  // 6. Record its pid.
  if (auto pid = worker->pid()) {
    const bool recorded = co_await options_.registry->record_pid(task_id, *pid);
    if (!recorded) {
      co_await remove();
      co_await worker->terminate();
      co_return std::unexpected(
          worker_failed("reservation lost: unknown or expired worker reservation"));
    }
  }

  // 7. Exit, outcome or time limit.
  auto exit_task = async::spawn(ex, worker->exit_wait());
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
      if (r->result.status == "ok") {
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
