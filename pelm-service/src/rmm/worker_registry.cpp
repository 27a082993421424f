#include "pelm-service/src/rmm/worker_registry.hpp"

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

}  // namespace pelm_service::rmm
