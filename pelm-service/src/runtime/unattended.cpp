// Unattended access and install requests from the launcher window.
//
// FIRST BODIES: not built yet.
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

Task<void> ServiceRuntime::set_unattended(state::AgentHandle window,
                                          protocol::SetUnattended /*request*/) {
  PELM_WARN(kLogTarget, "unattended access changes are not built yet",
            {"window_instance_id", window.agent_instance_id});
  co_return;
}

Task<Result<void>> ServiceRuntime::change_unattended(pelm_base::secret::SecretString /*hash*/) {
  co_return std::unexpected(service_error("unattended access changes are not built yet"));
}

Task<void> ServiceRuntime::install(state::AgentHandle window) {
  PELM_WARN(kLogTarget, "install requests are not built yet",
            {"window_instance_id", window.agent_instance_id});
  co_return;
}

}  // namespace pelm_service::runtime
