// The telemetry supervisor turns the backend's telemetry policy into at most
// one running telemetry loop; the loop keeps one telemetry worker alive,
// relays its samples and events into the uplink, and starts it again after a
// back-off (5 s doubling to 60 s; back to 5 s after a worker that lived a
// minute or more) when it ends or cannot be started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-service/src/rest/slot.hpp"
#include "pelm-service/src/rmm/telemetry_worker.hpp"
#include "pelm-service/src/telemetry/policy.hpp"
#include "pelm-service/src/telemetry/uplink.hpp"

namespace pelm_service::telemetry {

inline constexpr std::uint64_t kMinIntervalMs = 10000;
inline constexpr std::uint64_t kMaxIntervalMs = 3600000;
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kLongLived{60};

// The worker interval a policy gives: interval_ms within 10 s and 1 h.
std::uint64_t clamped_interval_ms(const TelemetryPolicy& policy);

// What the loop starts workers with (the RMM supervisor's telemetry start).
class WorkerStarter {
 public:
  virtual ~WorkerStarter() = default;
  virtual bool has_worker_executable() const = 0;
  virtual Task<std::expected<rmm::TelemetryWorker, rmm::TelemetryStartError>> start_telemetry(
      std::uint64_t interval_ms, ProcessCpuDetector detector) = 0;
};

// The starter over the RMM supervisor's machinery.
std::shared_ptr<WorkerStarter> starter_of(std::shared_ptr<rmm::TelemetryStarter> starter);

// The loop's sleeps and clock (tests replace them).
struct LoopTiming {
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The real sleep and monotonic clock.
  static LoopTiming real();
};

// Runs until its task is aborted.
Task<void> run_loop(std::shared_ptr<WorkerStarter> starter, std::shared_ptr<rest::RestSlot> rest,
                    TelemetryPolicy policy, LoopTiming timing);

class TelemetrySupervisor {
 public:
  TelemetrySupervisor(std::shared_ptr<WorkerStarter> starter, std::shared_ptr<rest::RestSlot> rest,
                      LoopTiming timing = LoopTiming::real());

  // Applies a policy: nothing when it equals the running one; else stops the
  // running loop (and waits for it) and starts one when the policy enables
  // telemetry and a worker executable exists. Calls run one after another.
  Task<void> apply(TelemetryPolicy policy);

  // Stops the running loop, if any, and waits for it (at service shutdown).
  Task<void> shutdown();

  // The policy of the running loop, if one runs.
  Task<std::optional<TelemetryPolicy>> running_policy();

 private:
  struct Running {
    pelm_base::async::JoinHandle<void> task;
    TelemetryPolicy policy;
  };
  std::shared_ptr<WorkerStarter> starter_;
  std::shared_ptr<rest::RestSlot> rest_;
  LoopTiming timing_;
  pelm_base::async::Mutex<std::optional<Running>> running_;
};

}  // namespace pelm_service::telemetry
