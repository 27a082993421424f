// Retarget of a service connection to another OS session.
//
// FIRST BODIES: fail_close_retarget is complete (session reconciliation
// revokes retargets with it); the retarget itself is not built yet.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

Task<Result<void>> ServiceRuntime::handle_retarget_request(
    backend::ServiceConnectionRequested request, ControlTx /*control*/,
    SessionsTx /*sessions_tx*/) {
  PELM_WARN(kLogTarget, "retarget handling is not built yet",
            {"service_connection_id", request.service_connection_id});
  co_return Result<void>{};
}

Task<std::expected<void, QueueError>> ServiceRuntime::fail_close_retarget(PendingRetarget retarget,
                                                                          std::string code,
                                                                          std::string message,
                                                                          ControlTx control) {
  const std::string id = retarget.current.service_connection_id;
  std::optional<state::ConnectionRecord> removed;
  {
    auto registry = co_await connections->lock();
    removed = registry->remove(id);
  }
  // The current record stands in when the connection is no longer stored.
  state::ConnectionRecord record = removed ? std::move(*removed) : std::move(retarget.current);
  if (record.communication_attempt_id) {
    const std::string attempt = *record.communication_attempt_id;
    co_await stop_agent_attempt(agents, std::move(record), attempt, "retarget_failed");
  }
  backend::BackendControl item{backend::BackendControl::Reject{id, code, std::move(message)}};
  auto queued = co_await queue_backend_control(std::move(item), std::move(control));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  PELM_WARN(kLogTarget, "retarget failed closed", {"service_connection_id", id}, {"code", code});
  co_return std::expected<void, QueueError>{};
}

}  // namespace pelm_service::runtime
