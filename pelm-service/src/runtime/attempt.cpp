// Attempt close and agent attempt stop: telling an agent to stop an attempt,
// closing an attempt from the service side, revoking every connection, and
// refusing a pending accept; and the backend's own closes.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

Task<void> stop_agent_attempt(std::shared_ptr<state::AgentRegistry> agents,
                              state::ConnectionRecord record, std::string communication_attempt_id,
                              std::string reason) {
  auto handle = co_await agents->handle(record.agent_key);
  if (!handle || handle->agent_instance_id != record.agent_instance_id) co_return;
  auto frame = outbound_frame(protocol::write_stop_attempt(communication_attempt_id, reason));
  auto sent = co_await handle->outbound.send_timeout(std::move(frame), 250ms);
  if (sent) co_return;
  // The unsent frame is wiped when the error value goes.
  if (sent.error().is_timeout()) {
    PELM_WARN(kLogTarget, "timed out queueing stop_attempt",
              {"agent_instance_id", record.agent_instance_id},
              {"communication_attempt_id", communication_attempt_id});
  } else {
    PELM_WARN(kLogTarget, "agent command channel closed before stop_attempt",
              {"agent_instance_id", record.agent_instance_id},
              {"communication_attempt_id", communication_attempt_id});
  }
}

Task<std::expected<void, QueueError>> ServiceRuntime::close_attempt(
    state::ConnectionRecord record, std::string communication_attempt_id, std::string reason,
    ControlTx control) {
  {
    auto registry = co_await connections->lock();
    (void)registry->clear_attempt(record.service_connection_id, communication_attempt_id);
  }
  co_await stop_agent_attempt(agents, record, communication_attempt_id, reason);
  backend::BackendControl item{backend::BackendControl::CloseAttempt{
      record.service_connection_id, std::move(communication_attempt_id), std::move(reason)}};
  co_return co_await queue_backend_control(std::move(item), std::move(control));
}

Task<void> ServiceRuntime::revoke_all_connections(std::string reason) {
  {
    auto retargets = co_await pending_retargets->lock();
    retargets->clear();
  }
  std::vector<state::ConnectionRecord> drained;
  {
    auto registry = co_await connections->lock();
    drained = registry->drain();
  }
  for (auto& record : drained) {
    if (!record.communication_attempt_id) continue;
    const std::string attempt = *record.communication_attempt_id;
    co_await stop_agent_attempt(agents, std::move(record), attempt, reason);
  }
}

Task<std::expected<std::optional<state::ConnectionRecord>, QueueError>>
ServiceRuntime::reject_pending_accept(std::string accept_key, std::string code, std::string reason,
                                      ControlTx control) {
  using Out = std::expected<std::optional<state::ConnectionRecord>, QueueError>;
  std::optional<state::ConnectionRecord> removed;
  {
    auto registry = co_await connections->lock();
    auto r = registry->reject_accept(accept_key);
    if (r) removed = std::move(*r);
  }
  if (!removed) co_return Out(std::nullopt);
  backend::BackendControl item{backend::BackendControl::Reject{removed->service_connection_id,
                                                               std::move(code), std::move(reason)}};
  auto queued = co_await queue_backend_control(std::move(item), std::move(control));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return Out(std::move(removed));
}

Task<Result<void>> ServiceRuntime::handle_attempt_closed(backend::AttemptClosedEvent event,
                                                         bool remove_connection) {
  // Not built yet: the backend's attempt and connection closes.
  PELM_WARN(kLogTarget, "backend attempt close handling is not built yet",
            {"service_connection_id", event.service_connection_id},
            {"remove_connection", remove_connection});
  co_return Result<void>{};
}

}  // namespace pelm_service::runtime
