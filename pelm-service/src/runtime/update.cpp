// Update handling in the runtime: the start-up report of an update applied
// before this start, and the apply of a ready package, which waits until the
// service is idle (no bound attempt, no pending accept, no RMM task).
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"
#include "pelm-service/src/runtime/runtime.hpp"
#include "pelm-service/src/update/updater.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

Task<std::optional<rest::UpdateResult>> ServiceRuntime::report_startup_update() {
  if (!updater) co_return std::nullopt;
  // What an update killed on its way left would block every later one.
  co_await updater->clear_interrupted();
  // Reads and removes the intent; a malformed one is reported there.
  auto outcome = co_await updater->startup_outcome();
  if (!outcome) co_return std::nullopt;
  co_await updater->remove_leftover_packages();
  const auto& intent = outcome->intent;
  if (outcome->applied) {
    PELM_INFO(kLogTarget, "update applied", {"from", intent.from}, {"to", intent.to});
  } else {
    PELM_WARN(kLogTarget, "update failed; the previous version is running", {"from", intent.from},
              {"to", intent.to});
  }
  co_return rest::UpdateResult{intent.from, intent.to, !outcome->applied};
}

Task<bool> ServiceRuntime::maybe_apply_update() {
  if (!updater) co_return false;

  // 1. The previous copy of the bundle, once an update came up (machine mode).
  if (mode == mode::ServiceMode::Machine) {
    bool pending = false;
    {
      auto state = co_await updater->state().lock();
      pending = state->previous_pending;
    }
    if (pending) {
      // A failure is logged there and tried again on the next call.
      auto removed = co_await updater->remove_previous();
      if (removed) {
        auto state = co_await updater->state().lock();
        state->previous_pending = false;
      }
    }
  }

  // 2. Idle: nothing bound, nothing being accepted, no RMM task.
  bool idle = true;
  {
    auto registry = co_await connections->lock();
    for (const auto& record : registry->all()) {
      if (record.communication_attempt_id) idle = false;
    }
    if (!registry->pending_accept_records().empty()) idle = false;
  }
  if (idle && rmm) {
    auto active = co_await rmm->active_tasks();
    if (!active.empty()) idle = false;
  }

  // 3 and 4. The apply, with the updater's state locked throughout.
  auto state = co_await updater->state().lock();
  if (state->phase != update::UpdateState::Phase::ready || !idle) co_return false;
  const std::filesystem::path package = state->package;
  const std::string version = state->version;
  state->phase = update::UpdateState::Phase::applying;
  auto applied = co_await updater->apply(package, version);
  if (applied) {
    state->phase = update::UpdateState::Phase::in_place;
    co_return true;
  }
  // The same package is not tried again: a new offer is needed.
  state->phase = update::UpdateState::Phase::idle;
  state->package.clear();
  state->version.clear();
  auto remove = [package] {
    std::error_code ec;
    std::filesystem::remove(package, ec);
  };
  (void)co_await async::run_blocking(remove);
  state.unlock();
  PELM_WARN(kLogTarget, "the update could not be put in place; dropped",
            {"error", log::display(applied.error().to_string())});
  co_return false;
}

}  // namespace pelm_service::runtime
