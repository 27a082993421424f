// Agent IPC event handling: what each message of a local peer, and each
// change of a peer's connection, does in the runtime.
#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kDisconnectNoticeLimit = 500ms;
constexpr auto kRelaunchBackoff = std::chrono::seconds(5);

bool is_terminal(std::string_view status) {
  return status == "rejected" || status == "error" || status == "closed";
}

bool is_code(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  return std::ranges::all_of(
      text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The agent's reason names the cause, but an attempt that failed reports
// its failure text, whose parts run from the stage to the cause
// ("video_stream_failed: screen_capture_permanent_error"): the attempt is
// closed with the last part that is a code. An empty reason, or one with
// no code in it (a refusal's sentence, a library's message), closes it with
// the status's own code; an empty code would reach the backend as
// `reason=`, which names no cause at all.
std::string attempt_close_code(std::string_view status, std::string_view reason) {
  std::string_view rest = reason;
  std::string_view found;
  while (!rest.empty()) {
    const auto cut = rest.find(": ");
    const std::string_view part = rest.substr(0, cut);
    if (is_code(part)) found = part;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  if (!found.empty()) return std::string(found);
  return status == "rejected" ? "agent_rejected" : "agent_closed";
}

std::string close_code(const protocol::AttemptStatus& status) {
  return attempt_close_code(status.status, status.reason.value_or(""));
}

ServiceError queue_failure(const QueueError& e) { return service_error(e.to_string()); }

}  // namespace

Task<std::optional<state::AgentHandle>> ServiceRuntime::launcher_window(
    std::string os_session_generation) {
  state::AgentKey key{std::move(os_session_generation), "launcher"};
  auto handle = co_await agent_handle(std::move(key));
  if (!handle || handle->outbound_closed()) co_return std::nullopt;
  co_return handle;
}

Task<std::optional<state::AgentHandle>> ServiceRuntime::find_window_agent(
    std::string agent_instance_id) {
  const auto handles = co_await all_agent_handles();
  for (const auto& handle : handles) {
    const auto& role = handle.reservation.role;
    if (handle.agent_instance_id == agent_instance_id &&
        (role == std::string_view("launcher") || role == std::string_view("registration")) &&
        !handle.outbound_closed()) {
      co_return handle;
    }
  }
  co_return std::nullopt;
}

Task<void> ServiceRuntime::close_window_prompt(protocol::PromptKind kind, std::string request_id,
                                               std::string window_agent_instance_id) {
  auto window = co_await find_window_agent(std::move(window_agent_instance_id));
  if (!window) co_return;
  auto frame = protocol::write_window_prompt_closed(kind, request_id);
  if (!frame) co_return;
  (void)co_await send_window_command(std::move(*window), outbound_frame(std::move(*frame)));
}

Task<void> ServiceRuntime::handle_join_reply(ipc::AgentIpcEvent::WindowReply reply) {
  std::optional<gate::PendingJoin> taken;
  {
    auto g = co_await gates->lock();
    auto& pending = g->pending_join();
    if (pending && pending->request_id == reply.request_id &&
        pending->window_agent_instance_id == reply.agent_instance_id) {
      taken = std::move(pending);
      pending.reset();
    }
  }
  if (!taken) {
    PELM_WARN(kLogTarget, "ignored a stale join reply",
              {"window_instance_id", reply.agent_instance_id});
    co_return;
  }
  auto window = co_await find_window_agent(reply.agent_instance_id);
  if (!window) co_return;
  const auto ex = co_await async::current_executor;
  auto task = answer_join(std::move(*window), std::move(*taken), reply.accept);
  (void)spawn_holding(ex, std::move(task));
}

Task<Result<void>> ServiceRuntime::handle_window_disconnect(ipc::AgentIpcEvent::Disconnect request,
                                                            ControlTx control) {
  std::optional<state::ConnectionRecord> record;
  {
    auto registry = co_await connections->lock();
    if (const auto* found = registry->get(request.service_connection_id)) record = *found;
  }
  if (!record || !record->quick) co_return Result<void>{};
  auto window = co_await launcher_window(record->os_session_generation());
  if (!window || window->agent_instance_id != request.agent_instance_id) {
    PELM_WARN(kLogTarget, "ignored a disconnect from another session's window",
              {"window_instance_id", request.agent_instance_id},
              {"service_connection_id", request.service_connection_id});
    co_return Result<void>{};
  }
  if (!record->communication_attempt_id) co_return Result<void>{};
  PELM_INFO(kLogTarget, "quick connection ended at the device",
            {"service_connection_id", request.service_connection_id});
  const std::string attempt = *record->communication_attempt_id;
  auto closed = co_await close_attempt(std::move(*record), attempt, "device_disconnected",
                                       std::move(control));
  if (!closed) co_return std::unexpected(queue_failure(closed.error()));
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_ipc_event(ipc::AgentIpcEvent event, ControlTx control,
                                                    SessionsTx sessions_tx) {
  using E = ipc::AgentIpcEvent;
  const auto ex = co_await async::current_executor;

  if (auto* connected = std::get_if<E::AgentConnected>(&event.v)) {
    if (connected->role == std::string_view("rc")) {
      co_await set_agent_state(connected->os_session_generation, state::AgentState::authenticated,
                               sessions_tx);
    } else if (connected->role == std::string_view("launcher")) {
      co_await push_window_state();
    }
    co_return Result<void>{};
  }

  if (auto* report = std::get_if<E::AttemptStatus>(&event.v)) {
    const auto& status = report->record;
    std::optional<state::ConnectionRecord> record;
    {
      auto registry = co_await connections->lock();
      for (auto& r : registry->for_agent_instance(report->agent_instance_id)) {
        if (r.communication_attempt_id &&
            *r.communication_attempt_id == status.communication_attempt_id) {
          record = std::move(r);
          break;
        }
      }
    }
    if (!record) {
      PELM_WARN(kLogTarget, "ignored stale agent attempt_status",
                {"agent_instance_id", report->agent_instance_id});
      co_return Result<void>{};
    }
    if (is_terminal(status.status)) {
      if (record->quick && !record->quick->admitted) {
        // The quick gate never opened: the attempt goes locally, its consent
        // prompt is withdrawn, and the backend learns it from the status.
        {
          auto registry = co_await connections->lock();
          (void)registry->clear_attempt(record->service_connection_id,
                                        status.communication_attempt_id);
        }
        std::optional<gate::PendingConsent> consent;
        {
          auto g = co_await gates->lock();
          consent = g->take_consent_of_attempt(status.communication_attempt_id);
        }
        if (consent) {
          co_await close_window_prompt(protocol::PromptKind::consent, consent->request_id,
                                       consent->window_agent_instance_id);
        }
      } else {
        auto closed = co_await close_attempt(*record, status.communication_attempt_id,
                                             close_code(status), control);
        if (!closed) co_return std::unexpected(queue_failure(closed.error()));
      }
    }
    backend::BackendControl item{backend::BackendControl::AgentStatus{
        record->service_connection_id, status.communication_attempt_id, report->agent_instance_id,
        status.status, status.reason}};
    auto forwarded = co_await queue_backend_control(std::move(item), control);
    if (!forwarded) co_return std::unexpected(queue_failure(forwarded.error()));
    co_return Result<void>{};
  }

  if (auto* join = std::get_if<E::RegisterInToken>(&event.v)) {
    auto window = co_await find_window_agent(join->agent_instance_id);
    if (!window) co_return Result<void>{};
    auto task =
        join_with_token(std::move(*window), std::move(join->gateway_url),
                        std::move(join->registration_token), std::move(join->authorization));
    (void)spawn_holding(ex, std::move(task));
    co_return Result<void>{};
  }

  if (auto* ask = std::get_if<E::GetRegisterId>(&event.v)) {
    auto window = co_await find_window_agent(ask->agent_instance_id);
    if (!window) co_return Result<void>{};
    co_await send_registration_failure(
        std::move(*window), "registration_id_unsupported",
        "registration by id is not available on this platform; use a registration token");
    co_return Result<void>{};
  }

  if (auto* permissions = std::get_if<E::PermissionState>(&event.v)) {
    co_return co_await handle_permission_state(std::move(*permissions), std::move(control),
                                               std::move(sessions_tx));
  }

  if (auto* bridged = std::get_if<E::ClipboardBridgeEvent>(&event.v)) {
    // Only the event's kind and channel: its payload may be clipboard data.
    PELM_WARN(kLogTarget, "ignored Windows clipboard bridge event on this platform",
              {"agent_instance_id", bridged->agent_instance_id},
              {"os_session_generation", bridged->os_session_generation},
              {"role", bridged->role.as_str()}, {"event", bridged->record.event},
              {"channel", bridged->record.channel});
    co_return Result<void>{};
  }

  if (auto* gate_event = std::get_if<E::QuickGate>(&event.v)) {
    co_return co_await handle_quick_gate(std::move(*gate_event), std::move(control),
                                         std::move(sessions_tx));
  }

  if (auto* reply = std::get_if<E::WindowReply>(&event.v)) {
    if (!reply->is_join) {
      co_return co_await handle_consent_reply(std::move(*reply), std::move(control),
                                              std::move(sessions_tx));
    }
    co_await handle_join_reply(std::move(*reply));
    co_return Result<void>{};
  }

  if (auto* disconnect = std::get_if<E::Disconnect>(&event.v)) {
    co_return co_await handle_window_disconnect(std::move(*disconnect), std::move(control));
  }

  if (auto* unattended = std::get_if<E::SetUnattended>(&event.v)) {
    auto window = co_await find_window_agent(unattended->agent_instance_id);
    if (!window) co_return Result<void>{};
    auto task = set_unattended(std::move(*window), std::move(unattended->record));
    (void)spawn_holding(ex, std::move(task));
    co_return Result<void>{};
  }

  if (auto* install_request = std::get_if<E::Install>(&event.v)) {
    auto window = co_await find_window_agent(install_request->agent_instance_id);
    if (!window) co_return Result<void>{};
    auto task = install(std::move(*window));
    (void)spawn_holding(ex, std::move(task));
    co_return Result<void>{};
  }

  auto* closed = std::get_if<E::AgentDisconnected>(&event.v);
  if (!closed) co_return Result<void>{};
  bool lost_window = false;
  if (closed->role == std::string_view("launcher")) {
    auto w = co_await windows->lock();
    if (w->window_agent && *w->window_agent == closed->agent_instance_id) {
      w->window_agent.reset();
      w->relaunch_after = now() + kRelaunchBackoff;
      lost_window = true;
    }
  }
  auto reaped = co_await terminate_agent_process(closed->pid);
  if (!reaped) {
    PELM_WARN(kLogTarget, "failed to reap disconnected Agent", {"pid", closed->pid},
              {"error", log::display(reaped.error())});
  }
  if (lost_window) {
    co_await fail_close_lost_permission_monitor(closed->os_session_generation, control,
                                                sessions_tx);
  }
  if (closed->role == std::string_view("rc")) {
    co_await refresh_rc_agent_state(closed->os_session_generation, state::AgentState::stopped,
                                    sessions_tx);
  }
  std::vector<state::ConnectionRecord> served;
  {
    auto registry = co_await connections->lock();
    served = registry->for_agent_instance(closed->agent_instance_id);
  }
  for (auto& record : served) {
    if (!record.communication_attempt_id) continue;
    const std::string id = record.service_connection_id;
    const std::string attempt = *record.communication_attempt_id;
    auto notice = close_attempt(std::move(record), attempt, "agent_disconnected", control);
    auto bounded = co_await async::timeout(kDisconnectNoticeLimit, std::move(notice));
    if (!bounded) {
      PELM_WARN(kLogTarget, "timed out notifying backend about disconnected Agent",
                {"service_connection_id", id});
    } else if (!*bounded) {
      PELM_WARN(kLogTarget, "failed to notify backend about disconnected Agent",
                {"service_connection_id", id}, {"error", log::display(bounded->error())});
    }
  }
  co_return Result<void>{};
}

}  // namespace pelm_service::runtime
