// The orderly stop after the main loop, whatever ended it.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/loop.hpp"
#include "pelm-service/src/telemetry/supervisor.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kGracefulPhase = 1s;
constexpr auto kSettlingPause = 350ms;

// Tells the agent of every drained record with a bound attempt to stop it,
// one after the other, then gives the agents a moment to end them.
Task<void> graceful_phase(std::shared_ptr<state::AgentRegistry> agents,
                          const std::vector<state::ConnectionRecord>& drained, std::string reason) {
  for (const auto& record : drained) {
    if (!record.communication_attempt_id) continue;
    co_await stop_agent_attempt(agents, record, *record.communication_attempt_id, reason);
  }
  co_await async::sleep(kSettlingPause);
}

}  // namespace

Task<void> ServiceRuntime::stop_all_agents(std::string reason) {
  // Step 6: forget every connection.
  {
    auto retargets = co_await pending_retargets->lock();
    retargets->clear();
  }
  std::vector<state::ConnectionRecord> drained;
  {
    auto registry = co_await connections->lock();
    drained = registry->drain();
  }

  // Step 7: the graceful phase, never longer than one second.
  {
    const auto deadline = Clock::now() + kGracefulPhase;
    auto phase = graceful_phase(agents, drained, reason);
    auto finished = co_await async::timeout_at(deadline, std::move(phase));
    if (!finished) PELM_WARN(kLogTarget, "agent graceful shutdown phase timed out");
  }

  // Step 8: agents launched and not yet authenticated.
  std::vector<state::AgentReservation> reservations;
  {
    auto tables = co_await agents->lock();
    reservations.reserve(tables->pending.size());
    for (auto& [key, reservation] : tables->pending) reservations.push_back(std::move(reservation));
    tables->pending.clear();
  }
  agents->notify_changed();
  const auto handles = co_await all_agent_handles();
  for (const auto& reservation : reservations) {
    if (!reservation.launched_pid) continue;
    auto ended = co_await terminate_agent_process(*reservation.launched_pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to terminate bootstrapping agent during service shutdown",
                {"agent_instance_id", reservation.agent_instance_id},
                {"error", log::display(ended.error())});
    }
  }

  // Step 9: authenticated agents.
  for (const auto& handle : handles) {
    if (handle.pid <= 0) continue;
    auto ended = co_await terminate_agent_process(handle.pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to terminate agent during service shutdown",
                {"agent_instance_id", handle.agent_instance_id},
                {"error", log::display(ended.error())});
    }
  }
}

Task<Result<void>> shut_down(ServiceRuntime& runtime, LoopState& loop, Result<void> result) {
  if (result) {
    PELM_INFO(kLogTarget, "service stopping");
  } else {
    PELM_INFO(kLogTarget, "service stopping", {"error", log::display(result.error())});
  }
  // 1. The stopping flag (when anyone listens).
  (void)loop.stopping.send(true);
  // 2 and 3. Work in flight.
  co_await loop.requests.shutdown();
  co_await loop.rmm_tasks.shutdown();
  // 4. The telemetry worker; its result is ignored.
  if (runtime.telemetry) co_await runtime.telemetry->shutdown();
  // 5. The convergence checks, without waiting.
  if (loop.convergence) {
    loop.convergence->abort();
    loop.convergence.reset();
  }
  // 6 to 9.
  co_await runtime.stop_all_agents("service_shutdown");
  // 10. The two long-running tasks, backend first.
  if (loop.backend_task.valid()) loop.backend_task.abort();
  if (loop.ipc_task.valid()) loop.ipc_task.abort();
  if (loop.backend_task.valid()) (void)co_await loop.backend_task.join();
  if (loop.ipc_task.valid()) (void)co_await loop.ipc_task.join();
  if (loop.signal_task.valid()) {
    loop.signal_task.abort();
    (void)co_await loop.signal_task.join();
  }
  PELM_INFO(kLogTarget, "service stopped");
  // 11. The loop's queues, watches and task sets go with the caller's frame.
  co_return result;
}

}  // namespace pelm_service::runtime
