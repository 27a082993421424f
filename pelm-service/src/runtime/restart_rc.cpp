// Remote-control restart after a permission change: the session's "rc" agent
// is forgotten, its attempts closed and its process ended; a new agent is
// launched when remote control of the session is next needed.
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

Task<void> ServiceRuntime::restart_rc_after_permission_change(std::string os_session_generation,
                                                              ControlTx control,
                                                              SessionsTx sessions_tx) {
  state::AgentKey key{os_session_generation, "rc"};
  auto [reservation, handle] = co_await remove_agent_entries(std::move(key));
  if (reservation && reservation->launched_pid) {
    const auto pid = *reservation->launched_pid;
    auto ended = co_await terminate_agent_process(pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to terminate pending RC Agent after permission change",
                {"pid", pid}, {"error", log::display(ended.error())});
    }
  }
  if (handle) {
    std::vector<state::ConnectionRecord> served;
    {
      auto registry = co_await connections->lock();
      served = registry->for_agent_instance(handle->agent_instance_id);
    }
    for (auto& record : served) {
      if (!record.communication_attempt_id) continue;
      const std::string id = record.service_connection_id;
      const std::string attempt = *record.communication_attempt_id;
      auto closed =
          co_await close_attempt(std::move(record), attempt, "permission_state_changed", control);
      if (!closed) {
        PELM_WARN(kLogTarget, "failed to notify backend after macOS permission change",
                  {"service_connection_id", id}, {"communication_attempt_id", attempt},
                  {"error", log::display(closed.error())});
      }
    }
    auto ended = co_await terminate_agent_process(handle->pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to restart RC Agent after permission change",
                {"agent_instance_id", handle->agent_instance_id}, {"pid", handle->pid},
                {"error", log::display(ended.error())});
    }
  }
  co_await refresh_rc_agent_state(std::move(os_session_generation), state::AgentState::stopped,
                                  std::move(sessions_tx));
}

}  // namespace pelm_service::runtime
