// Quick gate and consent admission: the agent's quick gate, the consent
// prompt and its answer, the unattended password, the answer to the agent,
// and refusals towards the backend.
//
// FIRST BODIES: reject_connection is complete (the main loop refuses
// overload with it); the gate itself is not built yet.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

Task<Result<void>> ServiceRuntime::reject_connection(std::string service_connection_id,
                                                     std::string code, std::string reason,
                                                     ControlTx control) {
  backend::BackendControl item{
      backend::BackendControl::Reject{service_connection_id, code, std::move(reason)}};
  auto queued = co_await queue_backend_control(std::move(item), std::move(control));
  if (!queued) co_return std::unexpected(service_error(queued.error().to_string()));
  PELM_WARN(kLogTarget, "service connection rejected",
            {"service_connection_id", service_connection_id}, {"code", code});
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_quick_gate(ipc::AgentIpcEvent::QuickGate event,
                                                     ControlTx /*control*/,
                                                     SessionsTx /*sessions_tx*/) {
  PELM_WARN(kLogTarget, "quick gate handling is not built yet",
            {"agent_instance_id", event.agent_instance_id});
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_consent_reply(ipc::AgentIpcEvent::WindowReply reply,
                                                        ControlTx /*control*/,
                                                        SessionsTx /*sessions_tx*/) {
  PELM_WARN(kLogTarget, "consent reply handling is not built yet",
            {"window_instance_id", reply.agent_instance_id});
  co_return Result<void>{};
}

Task<void> ServiceRuntime::admit_quick_gate(state::ConnectionRecord record,
                                            std::string /*communication_attempt_id*/,
                                            std::string /*method*/, ControlTx /*control*/) {
  PELM_WARN(kLogTarget, "quick gate admission is not built yet",
            {"service_connection_id", record.service_connection_id});
  co_return;
}

Task<void> ServiceRuntime::answer_quick_gate(state::ConnectionRecord record,
                                             std::string communication_attempt_id,
                                             std::string status) {
  PELM_WARN(kLogTarget, "quick gate answer is not built yet",
            {"service_connection_id", record.service_connection_id},
            {"communication_attempt_id", communication_attempt_id}, {"status", status});
  co_return;
}

}  // namespace pelm_service::runtime
