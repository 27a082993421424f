// Permission state and the permission monitor: the supervised launcher
// window reports the session's Screen Recording and Accessibility
// permissions; the reports become the session's permission status in the
// catalog, a report that asks for a restart restarts the monitor (once per
// permission pair), and every change of the pair, like the loss of the
// monitor, ends remote control in the session until it is verified again.
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {
constexpr auto kRelaunchBackoff = 5s;
// How long the "rc" agent's attempts may take to report their own end
// after the monitor's loss, and how often it is looked at meanwhile.
constexpr auto kAgentReportGrace = 1s;
constexpr auto kGracePoll = 50ms;
}  // namespace

Task<Result<void>> ServiceRuntime::handle_permission_state(
    ipc::AgentIpcEvent::PermissionState event, ControlTx control, SessionsTx sessions_tx) {
  const std::pair<bool, bool> pair{event.screen_recording, event.accessibility};

  // Step 1: is it the monitor, and is a restart due?
  bool from_monitor = false;
  bool restart_due = false;
  {
    auto w = co_await windows->lock();
    from_monitor = w->window_generation == event.os_session_generation &&
                   w->window_agent == event.agent_instance_id;
    if (from_monitor) {
      if (event.restart_required) {
        if (w->reported_permissions != pair) {
          w->reported_permissions = pair;
          restart_due = true;
        }
      } else {
        w->reported_permissions.reset();
      }
    }
  }

  // Step 2: is it about the permission target?
  bool for_target = false;
  {
    auto catalog = co_await sessions->lock();
    const auto target = catalog->permission_target();
    for_target = target && target->view.os_session_generation == event.os_session_generation;
  }

  if (!from_monitor || !for_target) {
    PELM_WARN(kLogTarget, "ignored stale macOS permission state",
              {"agent_instance_id", event.agent_instance_id},
              {"os_session_generation", event.os_session_generation});
    co_return Result<void>{};
  }

  // Step 4: store the report.
  bool permissions_changed = false;
  bool catalog_changed = false;
  {
    auto catalog = co_await sessions->lock();
    const auto stored = catalog->permission_status(event.os_session_generation);
    if (!stored || !stored->reported || stored->screen_recording != event.screen_recording ||
        stored->accessibility != event.accessibility || stored->refusal != event.refusal) {
      permissions_changed = true;
    } else {
      permissions_changed = restart_due;
    }
    state::AgentPermissionStatus report;
    report.reported = true;
    report.screen_recording = event.screen_recording;
    report.accessibility = event.accessibility;
    report.restart_required = event.restart_required;
    report.refusal = event.refusal;
    catalog_changed = catalog->set_permission_status(event.os_session_generation, report);
    if (catalog_changed) publish_snapshot(sessions_tx, catalog->snapshot());
  }

  if (restart_due) {
    co_await restart_permission_monitor(event.agent_instance_id, event.os_session_generation,
                                        sessions_tx);
  }
  if (permissions_changed) {
    co_await restart_rc_after_permission_change(event.os_session_generation, control, sessions_tx);
  }
  if (catalog_changed) {
    PELM_INFO(kLogTarget, "macOS permission state updated",
              {"agent_instance_id", event.agent_instance_id},
              {"os_session_generation", event.os_session_generation},
              {"screen_recording", event.screen_recording}, {"accessibility", event.accessibility},
              {"restart_required", event.restart_required});
  }
  co_return Result<void>{};
}

Task<void> ServiceRuntime::restart_permission_monitor(std::string sender,
                                                      std::string os_session_generation,
                                                      SessionsTx sessions_tx) {
  {
    auto w = co_await windows->lock();
    if (w->window_generation == os_session_generation && w->window_agent == sender) {
      w->window_agent.reset();
      w->relaunch_after = now() + kRelaunchBackoff;
    }
  }
  {
    auto catalog = co_await sessions->lock();
    if (catalog->set_permission_status(os_session_generation, state::AgentPermissionStatus{})) {
      publish_snapshot(sessions_tx, catalog->snapshot());
    }
  }
  auto detached = co_await ipc::detach_agent(*agents, sender);
  // The in-process window shares the service's PID: removing its handle
  // (which closes its queue) is how it ends.
  if (detached && detached->second.pid != static_cast<std::int32_t>(::getpid())) {
    const auto pid = detached->second.pid;
    auto ended = co_await terminate_agent_process(pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to restart macOS permission monitor after TCC change",
                {"agent_instance_id", sender}, {"pid", pid},
                {"error", log::display(ended.error())});
    }
  }
  co_await refresh_rc_agent_state(std::move(os_session_generation), state::AgentState::stopped,
                                  std::move(sessions_tx));
}

Task<void> ServiceRuntime::fail_close_lost_permission_monitor(std::string os_session_generation,
                                                              ControlTx control,
                                                              SessionsTx sessions_tx) {
  {
    auto catalog = co_await sessions->lock();
    if (catalog->set_permission_status(os_session_generation, state::AgentPermissionStatus{})) {
      publish_snapshot(sessions_tx, catalog->snapshot());
    }
  }
  PELM_WARN(kLogTarget,
            "macOS permission monitor disconnected; revoking RC authority until permissions are "
            "reverified",
            {"os_session_generation", os_session_generation},
            {"linux_cause",
             "the session's window ended, as it does when the desktop's display "
             "server goes"});
  // The window and the "rc" agent are clients of the same display server:
  // when it goes, both lose it at once, and the agent's report of its
  // attempts' end names the cause (its capture lost for good). Its attempts
  // get a moment to end with that report; those still running then end
  // with the monitor's loss. The authority is revoked above already: no
  // attempt starts meanwhile.
  // A session reconciliation meanwhile would find those attempts without
  // the revoked permissions and close them at once, the agent's report then
  // dropped as stale: the moment is noted for it (reconcile.cpp).
  const bool serving = co_await rc_serves_attempts(os_session_generation);
  std::optional<state::AgentHandle> rc;
  if (serving) {
    state::AgentKey key{os_session_generation, "rc"};
    rc = co_await agent_handle(std::move(key));
  }
  if (!rc) {
    co_await restart_rc_after_permission_change(std::move(os_session_generation),
                                                std::move(control), std::move(sessions_tx));
    co_return;
  }
  {
    auto w = co_await windows->lock();
    w->agent_report_grace.emplace(os_session_generation, rc->agent_instance_id);
  }
  struct Grace {
    static Task<void> run(ServiceRuntime* rt, std::string generation, std::string rc_instance,
                          ControlTx control, SessionsTx sessions_tx) {
      const auto until = Clock::now() + kAgentReportGrace;
      while (Clock::now() < until) {
        const bool serving = co_await rt->rc_serves_attempts(generation);
        if (!serving) break;
        co_await async::sleep(kGracePoll);
      }
      co_await rt->restart_rc_after_permission_change(generation, std::move(control),
                                                      std::move(sessions_tx));
      auto w = co_await rt->windows->lock();
      auto& grace = w->agent_report_grace;
      for (auto [it, end] = grace.equal_range(generation); it != end; ++it) {
        if (it->second == rc_instance) {
          grace.erase(it);
          break;
        }
      }
    }
  };
  const auto ex = co_await async::current_executor;
  auto task = Grace::run(this, std::move(os_session_generation), std::move(rc->agent_instance_id),
                         std::move(control), std::move(sessions_tx));
  (void)spawn_holding(ex, std::move(task));
}

Task<bool> ServiceRuntime::rc_serves_attempts(std::string os_session_generation) {
  state::AgentKey key{std::move(os_session_generation), "rc"};
  auto handle = co_await agent_handle(std::move(key));
  if (!handle) co_return false;
  std::vector<state::ConnectionRecord> served;
  {
    auto registry = co_await connections->lock();
    served = registry->for_agent_instance(handle->agent_instance_id);
  }
  bool serving = false;
  for (const auto& record : served) serving = serving || record.communication_attempt_id;
  co_return serving;
}

}  // namespace pelm_service::runtime
