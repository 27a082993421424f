// Backend event handling: what each backend event does in the runtime, and
// the service's half of a connection request (prepare, pending accept,
// accept call, confirmation, attempt start).
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"
#include "pelm-service/src/runtime/runtime.hpp"
#include "pelm-service/src/telemetry/supervisor.hpp"
#include "pelm-service/src/update/updater.hpp"
#include "pelm-service/src/update/version.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kFrameLimit = 250ms;

ServiceError queue_failure(const QueueError& e) { return service_error(e.to_string()); }

// The accept call's body, keys in their fixed order.
pelm_base::json::String accept_body(const PreparedConnection& prepared) {
  pelm_base::json::String out;
  protocol::ObjectWriter o(out);
  o.text("os_session_id", prepared.session.view.os_session_id);
  o.text("os_session_generation", prepared.session.view.os_session_generation);
  o.text("agent_instance_id", prepared.agent.agent_instance_id);
  o.text("selected_codec", prepared.selected_codec);
  protocol::write_granted_capabilities(o, prepared.granted_capabilities);
  protocol::write_clipboard_policy(o, prepared.clipboard_policy);
  o.close();
  return out;
}

// Whole milliseconds from `now` until `deadline`; 0 when it has passed or
// there is none.
std::uint64_t remaining_ms(const std::optional<Instant>& deadline, Instant now) {
  if (!deadline || *deadline <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
  return static_cast<std::uint64_t>(left.count());
}

// The service is being replaced by a new version (an update is being put in
// place or already is): a connection accepted now would be cut at once.
Task<bool> restarting_for_update(std::shared_ptr<update::Updater> updater) {
  if (!updater) co_return false;
  // The updater holds this lock while it applies a package, so this waits
  // for the outcome of an apply under way.
  auto state = co_await updater->state().lock();
  using Phase = update::UpdateState::Phase;
  co_return state->phase == Phase::applying || state->phase == Phase::in_place;
}

}  // namespace

Task<Result<void>> ServiceRuntime::handle_backend_event(backend::BackendEvent event,
                                                        ControlTx control, SessionsTx sessions_tx) {
  using E = backend::BackendEvent;

  if (event.get_if<E::Online>()) {
    PELM_INFO(kLogTarget, "backend control is online");
    co_return Result<void>{};
  }

  if (event.get_if<E::Offline>()) {
    if (!offline_logged) {
      PELM_WARN(kLogTarget, "backend control is offline; revoking local connection authority");
      offline_logged = true;
    }
    co_await lose_backend_session("backend_disconnected");
    co_return Result<void>{};
  }

  if (auto* registered = event.get_if<E::Registered>()) {
    co_return co_await handle_backend_registration(std::move(*registered), std::move(control),
                                                   std::move(sessions_tx));
  }

  if (auto* requested = event.get_if<E::ConnectionRequested>()) {
    auto current = co_await current_rest();
    co_return co_await handle_connection_request(std::move(current), std::move(requested->request),
                                                 std::move(control), std::move(sessions_tx));
  }

  if (auto* retarget = event.get_if<E::RetargetRequested>()) {
    co_return co_await handle_retarget_request(std::move(retarget->request), std::move(control),
                                               std::move(sessions_tx));
  }

  if (auto* leased = event.get_if<E::ConnectionLease>()) {
    const auto& lease = leased->lease;
    const auto validity = from_ms(std::min(lease.lease_valid_for_ms, config->max_control_lease_ms));
    std::optional<state::ConnectionRecord> record;
    {
      auto registry = co_await connections->lock();
      auto updated = registry->update_lease(lease.service_connection_id, lease.backend_epoch,
                                            lease.lease_generation, validity);
      if (!updated) co_return std::unexpected(service_error(updated.error().to_string()));
      record = std::move(*updated);
    }
    if (!record->communication_attempt_id) co_return Result<void>{};
    auto agent =
        co_await agent_for_instance(record->agent_instance_id, record->os_session_generation());
    if (!agent) co_return Result<void>{};
    auto frame = outbound_frame(protocol::write_lease_update(
        *record->communication_attempt_id, lease.backend_epoch, lease.lease_generation,
        remaining_ms(record->lease_deadline, now())));
    // A full or closed queue drops the frame; its bytes are wiped with it.
    (void)co_await agent->outbound.send_timeout(std::move(frame), kFrameLimit);
    co_return Result<void>{};
  }

  if (auto* closed = event.get_if<E::AttemptClosed>()) {
    co_return co_await handle_attempt_closed(std::move(closed->event), false);
  }
  if (auto* closed = event.get_if<E::ConnectionClosed>()) {
    co_return co_await handle_attempt_closed(std::move(closed->event), true);
  }

  if (auto* query = event.get_if<E::RmmQuery>()) {
    auto current = co_await current_rest();
    co_await rmm->handle_query(std::move(current), std::move(query->event));
    co_return Result<void>{};
  }

  if (auto* stream = event.get_if<E::RmmStreamRequested>()) {
    auto url = config->channel_url();
    if (!url) co_return std::unexpected(service_error(url.error()));
    co_await rmm->handle_stream(std::move(stream->event), std::move(*url),
                                config->allow_insecure_ws);
    co_return Result<void>{};
  }

  if (auto* policy = event.get_if<E::PolicyChanged>()) {
    auto applied = policy->event.telemetry.value_or(telemetry::TelemetryPolicy{});
    co_await telemetry->apply(std::move(applied));
    co_return Result<void>{};
  }

  if (auto* update = event.get_if<E::UpdateAvailable>()) {
    auto& offer = update->offer;
    if (mode == mode::ServiceMode::User) {
      // A portable device does not update itself; the launcher shows the
      // newer version with its next device state.
      if (update::is_newer(offer.version, pelm_base::kVersion)) {
        PELM_INFO(kLogTarget, "a newer version exists; a portable device does not update itself",
                  {"version", offer.version});
        update_version->set(offer.version);
      }
      co_return Result<void>{};
    }
    if (!updater) {
      PELM_WARN(kLogTarget, "ignoring update offer: this service has no updater",
                {"version", offer.version});
      co_return Result<void>{};
    }
    update::UpdateOffer taken{std::move(offer.version), std::move(offer.url),
                              std::move(offer.sha256)};
    co_await updater->offer(std::move(taken));
    co_return Result<void>{};
  }

  if (auto* join = event.get_if<E::JoinRequested>()) {
    co_return co_await handle_join_request(std::move(join->event));
  }

  // The hand-over notice: the main loop stops the service.
  co_return Result<void>{};
}

Task<void> ServiceRuntime::lose_backend_session(std::string reason) {
  online->store(false);
  {
    auto slot = co_await rest->lock();
    slot->reset();
  }
  co_await revoke_all_connections(std::move(reason));
  co_await push_window_state();
}

Task<Result<void>> ServiceRuntime::handle_backend_registration(
    backend::BackendEvent::Registered registered, ControlTx /*control*/, SessionsTx sessions_tx) {
  {
    auto slot = co_await rest->lock();
    *slot = std::move(registered.rest);
  }
  online->store(true);
  offline_logged = false;

  // The epoch check: the first registration after start-up never counts as
  // a change.
  bool changed = false;
  {
    auto epoch = co_await backend_epoch->lock();
    changed = epoch->has_value() && **epoch != registered.backend_epoch;
    *epoch = registered.backend_epoch;
  }
  if (changed) {
    PELM_WARN(kLogTarget, "backend epoch changed; revoking old attempts",
              {"backend_epoch", registered.backend_epoch});
    co_await revoke_all_connections("backend_restarted");
  }
  PELM_INFO(kLogTarget, "service registered", {"service_id", registered.service_id},
            {"backend_epoch", registered.backend_epoch});

  auto policy = registered.telemetry.value_or(telemetry::TelemetryPolicy{});
  co_await telemetry->apply(std::move(policy));

  co_await maintain_window(sessions_tx, false);
  co_await push_window_state();
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_connection_request(
    std::shared_ptr<const rest::BackendRest> rest_handle,
    backend::ServiceConnectionRequested request, ControlTx control, SessionsTx sessions_tx) {
  const std::string id = request.service_connection_id;
  if (!rest_handle) {
    PELM_WARN(kLogTarget, "ignoring connection request without an active backend registration",
              {"service_connection_id", id});
    co_return Result<void>{};
  }

  // Preparation: the target session, the refusals, the agent.
  std::optional<backend::QuickPeer> quick = request.quick;
  const std::string operator_id = request.operator_id;
  auto prepared = co_await prepare_connection(std::move(request), sessions_tx);
  if (!prepared) {
    co_return co_await reject_connection(id, std::move(prepared.error().code),
                                         std::move(prepared.error().message), control);
  }

  // The pending accept.
  state::ConnectionRecord record = prepared->record(id);
  if (quick) {
    record.quick = state::QuickPeer{operator_id, quick->operator_name, quick->tenant_name, false};
  }
  bool inserted = false;
  {
    auto registry = co_await connections->lock();
    inserted = registry->insert_pending_accept(id, std::move(record)).has_value();
  }
  if (!inserted) {
    co_return co_await reject_connection(id, "duplicate_service_connection",
                                         "this service connection is already registered", control);
  }

  // An update put in place now restarts the service under the connection:
  // refuse it instead. The check follows the pending accept, which keeps the
  // updater's idle check from starting an apply meanwhile.
  const bool restarting = co_await restarting_for_update(updater);
  if (restarting) {
    auto abandoned = co_await reject_pending_accept(
        id, "service_busy", "the service is restarting into a new version", control);
    if (!abandoned) co_return std::unexpected(queue_failure(abandoned.error()));
    co_return Result<void>{};
  }

  const std::string agent_instance_id = prepared->agent.agent_instance_id;
  PELM_INFO(kLogTarget, "service connection accept submitted", {"service_connection_id", id},
            {"os_session_generation", prepared->session.view.os_session_generation},
            {"agent_instance_id", agent_instance_id}, {"role", prepared->role});

  // The accept call; its answer is the attempt bundle.
  auto body = accept_body(*prepared);
  auto answer = co_await post_for_bundle(rest_handle, id, "/accept", std::move(body));
  if (!answer) {
    const std::string code(answer.error().code());
    auto abandoned = co_await reject_pending_accept(id, code, answer.error().message(), control);
    if (!abandoned) co_return std::unexpected(queue_failure(abandoned.error()));
    if (abandoned->has_value()) {
      PELM_WARN(kLogTarget, "backend rejected service connection accept",
                {"service_connection_id", id}, {"agent_instance_id", agent_instance_id},
                {"error_code", code});
    }
    co_return Result<void>{};
  }
  rest::AttemptBundle bundle = std::move(*answer);

  std::optional<state::ConnectionError> refused;
  {
    auto registry = co_await connections->lock();
    auto confirmed = registry->confirm_accept(id, bundle.service_connection_id);
    if (!confirmed) refused = confirmed.error();
  }
  if (!refused) {
    PELM_INFO(kLogTarget, "service connection accept confirmed", {"service_connection_id", id},
              {"communication_attempt_id", bundle.communication_attempt_id},
              {"agent_instance_id", agent_instance_id});
    co_return co_await start_attempt_from_bundle(std::move(bundle), std::move(control));
  }

  if (refused->code() == state::ConnectionError::Code::accept_mismatch) {
    PELM_WARN(kLogTarget, "rejected mismatched service connection accept response",
              {"service_connection_id", id},
              {"received_service_connection_id", bundle.service_connection_id});
    auto abandoned =
        co_await reject_pending_accept(id, "accept_response_mismatch",
                                       "backend confirmed a different service connection", control);
    auto closed = co_await close_bundle_attempt(std::move(bundle), "accept_response_mismatch",
                                                std::move(control));
    if (!abandoned) co_return std::unexpected(queue_failure(abandoned.error()));
    if (!closed) co_return std::unexpected(queue_failure(closed.error()));
    co_return Result<void>{};
  }

  // The pending accept went meanwhile (revoked by an offline notice, an epoch
  // change or a reconciliation): the backend's new attempt is not wanted.
  auto closed = co_await close_bundle_attempt(std::move(bundle), "service_connection_revoked",
                                              std::move(control));
  if (!closed) co_return std::unexpected(queue_failure(closed.error()));
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_join_request(backend::DeviceJoinRequestedEvent event) {
  if (mode == mode::ServiceMode::User) {
    PELM_WARN(kLogTarget, "ignored a join request in user mode", {"request_id", event.request_id});
    co_return Result<void>{};
  }
  PELM_INFO(kLogTarget, "join request received", {"request_id", event.request_id},
            {"tenant_name", event.tenant_name}, {"operator_name", event.operator_name});
  // The payload's own expiry is not used: the device gives the person 900 s.
  std::optional<gate::PendingJoin> previous;
  {
    auto g = co_await gates->lock();
    auto& pending = g->pending_join();
    previous = std::move(pending);
    pending = gate::PendingJoin{event.request_id, event.tenant_name, event.operator_name,
                                std::nullopt, now() + gate::kJoinTimeout};
  }
  if (previous && previous->window_agent_instance_id) {
    co_await close_window_prompt(protocol::PromptKind::join, previous->request_id,
                                 *previous->window_agent_instance_id);
  }
  co_await prompt_pending_join();
  co_return Result<void>{};
}

}  // namespace pelm_service::runtime
