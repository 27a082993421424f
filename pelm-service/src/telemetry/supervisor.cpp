#include "pelm-service/src/telemetry/supervisor.hpp"

#include <algorithm>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_service::telemetry {

namespace {

namespace async = pelm_base::async;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kTarget = "pelm_service::telemetry";

milliseconds doubled(milliseconds b) { return std::min<milliseconds>(b * 2, kMaxBackoff); }

class RmmStarter final : public WorkerStarter {
 public:
  explicit RmmStarter(std::shared_ptr<rmm::TelemetryStarter> s) : s_(std::move(s)) {}
  bool has_worker_executable() const override { return s_->has_worker_executable(); }
  Task<std::expected<rmm::TelemetryWorker, rmm::TelemetryStartError>> start_telemetry(
      std::uint64_t interval_ms, ProcessCpuDetector detector) override {
    auto r = co_await s_->start_telemetry(interval_ms, detector);
    co_return r;
  }

 private:
  std::shared_ptr<rmm::TelemetryStarter> s_;
};

}  // namespace

std::uint64_t clamped_interval_ms(const TelemetryPolicy& policy) {
  return std::clamp(policy.interval_ms, kMinIntervalMs, kMaxIntervalMs);
}

std::shared_ptr<WorkerStarter> starter_of(std::shared_ptr<rmm::TelemetryStarter> starter) {
  return std::make_shared<RmmStarter>(std::move(starter));
}

LoopTiming LoopTiming::real() {
  return LoopTiming{
      [](milliseconds d) -> Task<void> { co_await async::sleep(d); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

Task<void> run_loop(std::shared_ptr<WorkerStarter> starter, std::shared_ptr<rest::RestSlot> rest,
                    TelemetryPolicy policy, LoopTiming timing) {
  const std::uint64_t interval = clamped_interval_ms(policy);
  Uplink uplink(std::move(rest));
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    auto started = co_await starter->start_telemetry(interval, policy.detectors.process_cpu);
    if (!started) {
      PELM_WARN(
          kTarget, "telemetry worker failed to start; retrying", {"error", started.error().code},
          {"message", started.error().message},
          {"backoff_secs", static_cast<std::uint64_t>(duration_cast<seconds>(backoff).count())});
      co_await timing.sleep(backoff);
      backoff = doubled(backoff);
      continue;
    }
    rmm::TelemetryWorker worker = std::move(*started);
    const auto start = timing.now();
    if (auto pid = worker.process->pid()) {
      PELM_INFO(kTarget, "telemetry worker running", {"task_id", worker.task_id}, {"pid", *pid});
    } else {
      PELM_INFO(kTarget, "telemetry worker running", {"task_id", worker.task_id});
    }
    while (auto frame = co_await worker.frames.recv()) {
      if (auto* s = frame->get_if<pelm_rmm_proto::RmmSample>()) {
        uplink.push_sample(std::move(s->sample));
      } else if (auto* e = frame->get_if<pelm_rmm_proto::RmmEvent>()) {
        const auto* type = e->event.if_object() ? e->event.if_object()->find("type") : nullptr;
        PELM_INFO(kTarget, "telemetry detector fired",
                  {"event_type", type != nullptr ? type->as_string() : std::string_view()});
        uplink.push_event(std::move(e->event));
      }
      co_await uplink.flush();
    }
    co_await worker.process->terminate();
    const auto now = timing.now();
    const auto lived = now > start ? duration_cast<milliseconds>(now - start) : milliseconds(0);
    backoff = lived >= kLongLived ? milliseconds(kFirstBackoff) : doubled(backoff);
    PELM_WARN(
        kTarget, "telemetry worker ended; respawning after the backoff",
        {"lived_secs", static_cast<std::uint64_t>(duration_cast<seconds>(lived).count())},
        {"backoff_secs", static_cast<std::uint64_t>(duration_cast<seconds>(backoff).count())});
    co_await timing.sleep(backoff);
  }
}

TelemetrySupervisor::TelemetrySupervisor(std::shared_ptr<WorkerStarter> starter,
                                         std::shared_ptr<rest::RestSlot> rest, LoopTiming timing)
    : starter_(std::move(starter)), rest_(std::move(rest)), timing_(std::move(timing)) {}

Task<void> TelemetrySupervisor::apply(TelemetryPolicy policy) {
  auto running = co_await running_.lock();
  if (*running && (*running)->policy == policy) co_return;
  if (*running) {
    Running old = std::move(**running);
    running->reset();
    PELM_INFO(kTarget, "telemetry policy changed; stopping the worker");
    old.task.abort();
    (void)co_await old.task.join();
  }
  if (!policy.enabled) {
    PELM_INFO(kTarget, "telemetry disabled by policy");
    co_return;
  }
  if (!starter_->has_worker_executable()) {
    PELM_WARN(kTarget, "telemetry enabled by policy but no RMM worker is installed");
    co_return;
  }
  PELM_INFO(kTarget, "telemetry enabled; starting the worker",
            {"interval_ms", clamped_interval_ms(policy)},
            {"process_cpu", policy.detectors.process_cpu.enabled});
  const async::Executor ex = co_await async::current_executor;
  auto loop = run_loop(starter_, rest_, policy, timing_);
  running->emplace(Running{async::spawn(ex, std::move(loop)), policy});
}

Task<void> TelemetrySupervisor::shutdown() {
  auto running = co_await running_.lock();
  if (!*running) co_return;
  Running old = std::move(**running);
  running->reset();
  old.task.abort();
  (void)co_await old.task.join();
}

Task<std::optional<TelemetryPolicy>> TelemetrySupervisor::running_policy() {
  auto running = co_await running_.lock();
  if (!*running) co_return std::nullopt;
  co_return (*running)->policy;
}

}  // namespace pelm_service::telemetry
