#include "pelm-service/src/rmm/worker_registry.hpp"

#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::rmm {

std::shared_ptr<WorkerRegistry> WorkerRegistry::create() {
  return std::shared_ptr<WorkerRegistry>(new WorkerRegistry());
}

Task<OutcomeReceiver> WorkerRegistry::insert(WorkerReservation reservation) {
  auto [tx, rx] = pelm_base::async::oneshot<WorkerOutcome>();
  {
    auto g = co_await table_.lock();
    std::string id = reservation.task_id;
    g->insert_or_assign(std::move(id), Entry{std::move(reservation), std::move(tx)});
  }
  changed_.notify_waiters();
  co_return std::move(rx);
}

Task<bool> WorkerRegistry::record_pid(std::string task_id, std::int32_t pid) {
  {
    auto g = co_await table_.lock();
    auto it = g->find(task_id);
    if (it == g->end()) co_return false;
    it->second.reservation.launched_pid = pid;
    it->second.reservation.launched_start_time = state::launched_process_start(pid);
  }
  changed_.notify_waiters();
  co_return true;
}

Task<bool> WorkerRegistry::remove(std::string task_id) {
  bool removed = false;
  {
    auto g = co_await table_.lock();
    removed = g->erase(task_id) > 0;
  }
  if (removed) changed_.notify_waiters();
  co_return removed;
}

Task<std::expected<void, std::string>> WorkerRegistry::commit_pid(std::string task_id,
                                                                  std::int32_t pid) {
  {
    auto g = co_await table_.lock();
    auto it = g->find(task_id);
    if (it == g->end()) {
      co_return std::unexpected(std::string("unknown or expired worker reservation"));
    }
    if (it->second.reservation.launched_pid) {
      co_return std::unexpected(std::string("worker reservation already has a launched pid"));
    }
    it->second.reservation.launched_pid = pid;
    it->second.reservation.launched_start_time = state::launched_process_start(pid);
  }
  changed_.notify_waiters();
  co_return std::expected<void, std::string>{};
}

Task<std::optional<WorkerReservation>> WorkerRegistry::take_reservation(std::string task_id) {
  std::optional<Entry> taken;
  {
    auto g = co_await table_.lock();
    auto it = g->find(task_id);
    if (it != g->end()) {
      taken.emplace(std::move(it->second));
      g->erase(it);
    }
  }
  if (!taken) co_return std::nullopt;
  // Dropping a sender still in the slot closes its channel.
  taken->outcome.reset();
  changed_.notify_waiters();
  co_return std::move(taken->reservation);
}

Task<bool> WorkerRegistry::accepted(std::string task_id) {
  auto g = co_await table_.lock();
  auto it = g->find(task_id);
  co_return it != g->end() && !it->second.outcome.has_value();
}

}  // namespace pelm_service::rmm
