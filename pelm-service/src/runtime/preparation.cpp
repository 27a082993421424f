// Connection preparation: the target OS session, the refusals in their
// order, the codec, the granted capabilities and clipboard policy, and an
// authenticated agent for the session.
#include <algorithm>
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

namespace {

using Refusal = std::unexpected<ConnectionRefusal>;

bool contains(std::span<const std::string> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool controllable(protocol::SessionState state) {
  using S = protocol::SessionState;
  return state == S::available || state == S::locked || state == S::login_screen ||
         state == S::secure_desktop || state == S::degraded;
}

// The state's name as the refusal message shows it.
std::string_view state_name(protocol::SessionState state) {
  using S = protocol::SessionState;
  switch (state) {
    case S::discovered:
      return "Discovered";
    case S::available:
      return "Available";
    case S::locked:
      return "Locked";
    case S::login_screen:
      return "LoginScreen";
    case S::secure_desktop:
      return "SecureDesktop";
    case S::disconnected:
      return "Disconnected";
    case S::not_console:
      return "NotConsole";
    case S::logging_out:
      return "LoggingOut";
    case S::gone:
      return "Gone";
    case S::permission_required:
      return "PermissionRequired";
    case S::degraded:
      return "Degraded";
    case S::unsupported:
      return "Unsupported";
  }
  return "Unsupported";
}

// The codec the service selects for a preferred one, compared exactly.
std::optional<std::string> selected_codec(std::string_view preferred) {
  if (preferred == "av1_custom" || preferred == "custom_av1" || preferred == "vdc") {
    return std::string("av1_custom");
  }
  if (preferred == "av1" || preferred == "h264") return std::string(preferred);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> grant_capabilities(std::span<const std::string> requested,
                                            std::span<const std::string> offered) {
  // Nothing requested asks for everything the session offers.
  const auto candidates = requested.empty() ? offered : requested;
  std::vector<std::string> granted;
  for (const auto& c : candidates) {
    // The secure attention sequence is never handed to an operator.
    if (c == "secure_attention") continue;
    if (contains(offered, c)) granted.push_back(c);
  }
  std::sort(granted.begin(), granted.end());
  granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
  return granted;
}

state::ClipboardPolicy clipboard_policy(std::span<const std::string> granted) {
  return protocol::proposed_clipboard_policy(granted);
}

Task<std::expected<PreparedConnection, ConnectionRefusal>> ServiceRuntime::prepare_connection(
    backend::ServiceConnectionRequested request, SessionsTx sessions_tx) {
  const bool quick = request.quick.has_value();

  // 1 and 2: the target session.
  std::optional<state::SessionEntry> session;
  if (quick) {
    bool denied = false;
    {
      auto g = co_await gates->lock();
      denied = g->operator_denied(request.operator_id, now());
    }
    if (denied) {
      co_return Refusal(
          ConnectionRefusal{"consent_denied", "the person at this device declined this operator"});
    }
    {
      auto catalog = co_await sessions->lock();
      session = catalog->quick_target();
    }
    if (!session) {
      co_return Refusal(
          ConnectionRefusal{"session_unavailable", "no OS session can take a quick connection"});
    }
  } else {
    {
      auto catalog = co_await sessions->lock();
      session = catalog->exact(request.os_session_id, request.os_session_generation);
    }
    if (!session) {
      co_return Refusal(
          ConnectionRefusal{"stale_session", "the exact OS session generation no longer exists"});
    }
  }
  const auto& view = session->view;

  // 3: the session's state. A desktop that cannot be served is refused with
  // what it lacks rather than with a permission that no setting can grant:
  // what the service found, or what the session's agent reported its
  // desktop withholds (KWin without the desktop entry).
  if (view.state == protocol::SessionState::unsupported) {
    std::string reason = session->unsupported_reason;
    if (reason.empty()) {
      auto catalog = co_await sessions->lock();
      if (const auto status = catalog->permission_status(view.os_session_generation)) {
        reason = status->refusal;
      }
    }
    if (!reason.empty()) co_return Refusal(ConnectionRefusal{"session_unavailable", reason});
  }
  if (view.state == protocol::SessionState::permission_required) {
    co_await maintain_window(sessions_tx, true);
    co_return Refusal(ConnectionRefusal{
        "permission_required", "the remote session requires local screen recording permission"});
  }
  if (!controllable(view.state)) {
    co_return Refusal(ConnectionRefusal{
        "session_unavailable",
        "session state " + std::string(state_name(view.state)) + " is not controllable"});
  }

  // 4: the role.
  const std::string role = request.requested_role.as_str();
  if (!contains(view.available_roles, role)) {
    co_return Refusal(
        ConnectionRefusal{"role_unavailable", "agent role " + role + " is not available"});
  }

  // 5: the codec.
  auto codec = selected_codec(request.preferred_codec);
  if (!codec) {
    co_return Refusal(
        ConnectionRefusal{"unsupported_codec", "the requested codec is not supported"});
  }

  // 6: what the session can grant.
  auto granted = grant_capabilities(request.requested_capabilities, view.capabilities);
  if (!contains(granted, "video")) {
    co_return Refusal(ConnectionRefusal{"capability_unavailable",
                                        "remote control requires the video capability"});
  }

  // 7: an authenticated agent.
  auto ensured = co_await ensure_agent(*session, role, sessions_tx);
  if (!ensured) {
    co_return Refusal(ConnectionRefusal{"agent_unavailable", ensured.error().to_string()});
  }
  state::AgentHandle agent = std::move(*ensured);

  // 8: a quick connection needs an agent that runs the quick gate.
  if (quick && !contains(agent.capabilities, "quick_gate.v1")) {
    co_return Refusal(ConnectionRefusal{"quick_gate_unsupported",
                                        "the agent of this device cannot gate a quick connection"});
  }

  // 9 and 10: what the agent can do is the session's permission report.
  const bool screen_recording = contains(agent.capabilities, "video");
  const bool accessibility = contains(agent.capabilities, "input");
  const std::string generation = view.os_session_generation;
  {
    state::AgentPermissionStatus status{true, screen_recording, accessibility, false};
    auto catalog = co_await sessions->lock();
    if (catalog->set_permission_status(generation, status)) {
      publish_snapshot(sessions_tx, catalog->snapshot());
    }
  }
  if (!screen_recording || !accessibility) co_await maintain_window(sessions_tx, true);

  // 11 and 12: the grants the agent can serve.
  std::vector<std::string> kept;
  for (auto& c : granted) {
    if (contains(agent.capabilities, c)) kept.push_back(std::move(c));
  }
  if (contains(kept, "video")) {
    auto policy = clipboard_policy(kept);
    co_return PreparedConnection{std::move(*session), role,
                                 std::move(agent),    std::move(*codec),
                                 std::move(kept),     std::move(policy)};
  }

  // 13: an agent that cannot capture the screen is stopped. One that said
  // why in its hello (its desktop withholds what it needs, a stale desktop
  // entry on KDE Plasma) is refused with its reason: no permission a
  // person could grant in a window would help.
  (void)co_await ipc::detach_agent(*agents, agent.agent_instance_id);
  auto ended = co_await terminate_agent_process(agent.pid);
  if (!ended) {
    PELM_WARN(kLogTarget, "failed to terminate incapable agent", {"pid", agent.pid},
              {"error", log::display(ended.error())});
  }
  co_await refresh_rc_agent_state(generation, state::AgentState::failed, sessions_tx);
  if (!agent.refusal.empty()) {
    co_return Refusal(ConnectionRefusal{"session_unavailable", agent.refusal});
  }
  co_return Refusal(ConnectionRefusal{
      "permission_required", "the authenticated macOS Agent lacks Screen Recording permission"});
}

}  // namespace pelm_service::runtime
