// Attempt start from the backend's bundle: the bundle checked against the
// connection and its agent, the attempt bound with its lease, start_attempt
// queued to the agent.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kFrameLimit = 250ms;

ServiceError queue_failure(const QueueError& e) { return service_error(e.to_string()); }

// Whole milliseconds left until `deadline`; 0 when it has passed or there is
// none; the largest value for one beyond the 64-bit range.
std::uint64_t lease_remaining_ms(const std::optional<Instant>& deadline, Instant now) {
  if (!deadline || *deadline <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
  if (left.count() < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(left.count());
}

// A refusal closes the bundle's attempt at the backend and changes nothing
// here; the result is that of queueing the close.
Task<Result<void>> refuse_bundle(ServiceRuntime* rt, rest::AttemptBundle bundle, ControlTx control,
                                 std::string reason) {
  auto closed =
      co_await rt->close_bundle_attempt(std::move(bundle), std::move(reason), std::move(control));
  if (!closed) co_return std::unexpected(queue_failure(closed.error()));
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> ServiceRuntime::start_attempt_from_bundle(rest::AttemptBundle bundle,
                                                             ControlTx control) {
  // 1. The connection.
  std::optional<state::ConnectionRecord> record;
  {
    auto registry = co_await connections->lock();
    if (const auto* found = registry->get(bundle.service_connection_id)) record = *found;
  }
  if (!record)
    co_return co_await refuse_bundle(this, bundle, control, "service_connection_revoked");

  // 2. The session still authorizes the connection.
  auto failure = co_await current_authority_failure(*record);
  if (failure) co_return co_await refuse_bundle(this, bundle, control, std::move(*failure));

  // 3. The effective lease.
  const std::uint64_t lease_ms = std::min(bundle.lease_valid_for_ms, config->max_control_lease_ms);
  if (lease_ms == 0)
    co_return co_await refuse_bundle(this, bundle, control, "invalid_control_lease");

  // 4. The backend grants exactly what the service accepted.
  if (bundle.selected_codec != record->selected_codec ||
      bundle.granted_capabilities != record->granted_capabilities ||
      bundle.clipboard_policy != record->clipboard_policy) {
    co_return co_await refuse_bundle(this, bundle, control, "backend_authority_mismatch");
  }

  // 5. The agent that was accepted still serves the session.
  auto agent = co_await agents->handle(record->agent_key);
  if (!agent || agent->agent_instance_id != bundle.agent_instance_id) {
    co_return co_await refuse_bundle(this, bundle, control, "agent_disconnected");
  }

  // 6. The session may have changed while the agent was looked up.
  failure = co_await current_authority_failure(*record);
  if (failure) co_return co_await refuse_bundle(this, bundle, control, std::move(*failure));

  // 7. The binding, with the lease.
  state::ConnectionRecord bound;
  {
    auto registry = co_await connections->lock();
    auto r = registry->bind_attempt(bundle.service_connection_id, bundle.communication_attempt_id,
                                    bundle.agent_instance_id, bundle.os_session_generation,
                                    bundle.communication_channel_id, bundle.backend_epoch,
                                    bundle.lease_generation, from_ms(lease_ms));
    if (!r) co_return std::unexpected(service_error(r.error().to_string()));
    bound = std::move(*r);
  }
  PELM_INFO(kLogTarget, "communication attempt created",
            {"service_connection_id", bundle.service_connection_id},
            {"communication_attempt_id", bundle.communication_attempt_id},
            {"agent_instance_id", bundle.agent_instance_id});

  // 9. The frame. Should it not be written, the bound attempt would be left
  // with an agent that never heard of it: it is closed like an attempt the
  // agent could not be reached for.
  std::optional<pelm_base::json::String> text;
  std::optional<ServiceError> unwritten;
  auto gateway = config->gateway_url();
  if (!gateway) {
    unwritten = service_error(gateway.error());
  } else {
    protocol::StartAttempt message;
    message.gateway_url = std::move(*gateway);
    message.service_connection_id = bundle.service_connection_id;
    message.communication_attempt_id = bundle.communication_attempt_id;
    message.input_authority_id = "";
    message.communication_channel_id = bundle.communication_channel_id;
    message.agent_instance_id = bundle.agent_instance_id;
    message.os_session_generation = bundle.os_session_generation;
    message.agent_attach_ticket = bundle.agent_attach_ticket;
    message.granted_capabilities = bundle.granted_capabilities;
    message.selected_codec = bundle.selected_codec;
    message.clipboard_policy = bundle.clipboard_policy;
    message.backend_epoch = bundle.backend_epoch;
    message.lease_generation = bundle.lease_generation;
    message.lease_remaining_ms = lease_remaining_ms(bound.lease_deadline, now());
    message.agent_turn_service = bundle.agent_turn_service;
    message.quick_gate = bound.quick.has_value();
    text = protocol::write_start_attempt(message);
  }
  if (unwritten) {
    auto closed =
        co_await close_attempt(bound, bundle.communication_attempt_id, "agent_ipc_closed", control);
    if (!closed) {
      PELM_WARN(kLogTarget, "failed to close an attempt that could not be started",
                {"service_connection_id", bundle.service_connection_id},
                {"error", log::display(closed.error())});
    }
    co_return std::unexpected(std::move(*unwritten));
  }

  // 10 and 11. The hand-over to the agent.
  auto frame = outbound_frame(std::move(*text));
  auto sent = co_await agent->outbound.send_timeout(std::move(frame), kFrameLimit);
  if (sent) {
    PELM_INFO(kLogTarget, "start_attempt queued for Agent",
              {"service_connection_id", bundle.service_connection_id},
              {"communication_attempt_id", bundle.communication_attempt_id},
              {"agent_instance_id", bundle.agent_instance_id});
    co_return Result<void>{};
  }
  // The frame (with the ticket) is wiped as the error goes.
  auto closed = co_await close_attempt(std::move(bound), bundle.communication_attempt_id,
                                       "agent_ipc_closed", std::move(control));
  if (!closed) co_return std::unexpected(queue_failure(closed.error()));
  co_return Result<void>{};
}

Task<std::expected<void, QueueError>> ServiceRuntime::close_bundle_attempt(
    rest::AttemptBundle bundle, std::string reason, ControlTx control) {
  backend::BackendControl item{backend::BackendControl::CloseAttempt{
      bundle.service_connection_id, bundle.communication_attempt_id, std::move(reason)}};
  co_return co_await queue_backend_control(std::move(item), std::move(control));
}

}  // namespace pelm_service::runtime
