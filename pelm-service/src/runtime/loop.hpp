// The state that the main loop owns for the duration of one run, shared by
// the loop (main_loop.cpp) and the shutdown that follows it (shutdown.cpp).
// Nothing of it is stored on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

// Connection and retarget requests that may run at once.
inline constexpr std::size_t kRequestTaskLimit = 32;

struct LoopState {
  // The loop's own sender of the backend control queue, passed to handlers.
  ControlTx control;
  SessionsTx sessions_tx;
  // True once the shutdown starts.
  async::WatchSender<bool> stopping;
  // The loop keeps one sender, so the settle queue never closes while it
  // runs.
  SettleTx settle_tx;
  async::JoinSet<void> requests;
  async::JoinSet<void> rmm_tasks;
  LongTaskHandle backend_task;
  LongTaskHandle ipc_task;
  std::optional<async::JoinHandle<void>> convergence;
  // The shutdown-signal routine: the signal number, or the error of
  // installing its listener.
  async::JoinHandle<std::expected<int, std::string>> signal_task;
  // The highest generation of a registration handled so far.
  std::uint64_t registration_generation = 0;
  // The highest generation of a backend loss handled so far.
  std::uint64_t loss_generation = 0;
};

// The orderly stop after the loop (steps in their order); gives `result`
// back unchanged.
Task<Result<void>> shut_down(ServiceRuntime& runtime, LoopState& loop, Result<void> result);

}  // namespace pelm_service::runtime
