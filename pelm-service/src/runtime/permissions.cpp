// Permission state and the permission monitor.
//
// FIRST BODIES: not built yet.
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

Task<Result<void>> ServiceRuntime::handle_permission_state(
    ipc::AgentIpcEvent::PermissionState event, ControlTx /*control*/, SessionsTx /*sessions_tx*/) {
  PELM_WARN(kLogTarget, "permission state handling is not built yet",
            {"agent_instance_id", event.agent_instance_id});
  co_return Result<void>{};
}

Task<void> ServiceRuntime::fail_close_lost_permission_monitor(std::string /*os_session_generation*/,
                                                              ControlTx /*control*/,
                                                              SessionsTx /*sessions_tx*/) {
  co_return;
}

}  // namespace pelm_service::runtime
