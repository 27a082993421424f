// Retarget of a service connection to another OS session: the target
// prepared like a new connection, the backend asked for a fresh attempt, and
// the move committed only when the backend confirms it and nobody revoked it
// meanwhile.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

namespace {

constexpr std::string_view kUnknown = "retarget refers to an unknown service connection";
constexpr std::string_view kNoLongerAuthorizes =
    "the target OS session no longer authorizes this connection";

ServiceError queue_failure(const QueueError& e) { return service_error(e.to_string()); }

// The attempt request's body, keys in their fixed order.
pelm_base::json::String attempt_body(const state::ConnectionRecord& current,
                                     const state::ConnectionRecord& target) {
  pelm_base::json::String out;
  protocol::ObjectWriter o(out);
  if (current.communication_attempt_id) {
    o.text("expected_communication_attempt_id", *current.communication_attempt_id);
  }
  o.text("os_session_id", target.os_session_id());
  o.text("os_session_generation", target.os_session_generation());
  o.text("agent_instance_id", target.agent_instance_id);
  o.text("selected_codec", target.selected_codec);
  protocol::write_granted_capabilities(o, target.granted_capabilities);
  protocol::write_clipboard_policy(o, target.clipboard_policy);
  o.text("reason", "session_retarget");
  o.close();
  return out;
}

}  // namespace

Task<Result<void>> ServiceRuntime::handle_retarget_request(
    backend::ServiceConnectionRequested request, ControlTx control, SessionsTx sessions_tx) {
  const std::string id = request.service_connection_id;

  // 1. A backend session to ask.
  auto rest_handle = co_await current_rest();
  if (!rest_handle) {
    PELM_WARN(kLogTarget, "ignoring retarget request without an active backend registration",
              {"service_connection_id", id});
    co_return Result<void>{};
  }

  // 2. The connection as it is.
  std::optional<state::ConnectionRecord> current;
  {
    auto registry = co_await connections->lock();
    if (const auto* found = registry->get(id)) current = *found;
  }
  if (!current) {
    co_return co_await reject_connection(id, "unknown_service_connection", std::string(kUnknown),
                                         control);
  }

  // 3. A quick connection stays with the person who let the operator in.
  if (current->quick || request.quick) {
    co_return co_await reject_connection(id, "service_connection_not_retargetable",
                                         "a quick connection cannot move to another session",
                                         control);
  }

  // 4 and 5. The target, prepared like a new connection; it keeps the
  // granted set unless the request names one.
  if (request.requested_capabilities.empty()) {
    request.requested_capabilities = current->granted_capabilities;
  }
  auto prepared = co_await prepare_connection(std::move(request), sessions_tx);
  if (!prepared) {
    co_return co_await reject_connection(id, std::move(prepared.error().code),
                                         std::move(prepared.error().message), control);
  }
  state::ConnectionRecord target = prepared->record(id);

  // 6. The connection may have ended while the target was prepared.
  bool exists = false;
  {
    auto registry = co_await connections->lock();
    exists = registry->get(id) != nullptr;
  }
  if (!exists) {
    co_return co_await reject_connection(id, "unknown_service_connection", std::string(kUnknown),
                                         control);
  }

  // 7. At most one retarget of a connection is pending.
  bool in_progress = false;
  {
    auto retargets = co_await pending_retargets->lock();
    if (retargets->contains(id)) {
      in_progress = true;
    } else {
      retargets->emplace(id, PendingRetarget{*current, target});
    }
  }
  if (in_progress) {
    co_return co_await reject_connection(id, "retarget_in_progress",
                                         "this service connection already has a pending retarget",
                                         control);
  }

  // 8 and 9. The backend call, then whatever is still pending.
  auto body = attempt_body(*current, target);
  auto answer = co_await post_for_bundle(rest_handle, id, "/attempt", std::move(body));
  std::optional<PendingRetarget> entry;
  {
    auto retargets = co_await pending_retargets->lock();
    if (auto it = retargets->find(id); it != retargets->end()) {
      entry = std::move(it->second);
      retargets->erase(it);
    }
  }

  // 10.
  if (!answer) {
    if (!entry) {
      PELM_WARN(kLogTarget, "already-revoked retarget also failed at the backend",
                {"service_connection_id", id}, {"error", log::display(answer.error())});
      co_return Result<void>{};
    }
    auto failed = co_await fail_close_retarget(
        std::move(*entry), std::string(answer.error().code()), answer.error().message(), control);
    if (!failed) co_return std::unexpected(queue_failure(failed.error()));
    co_return Result<void>{};
  }
  rest::AttemptBundle bundle = std::move(*answer);
  if (!entry) {
    auto closed =
        co_await close_bundle_attempt(std::move(bundle), "session_retarget_revoked", control);
    if (!closed) co_return std::unexpected(queue_failure(closed.error()));
    co_return Result<void>{};
  }

  // 11. The target session may have changed during the call.
  auto failure = co_await current_authority_failure(entry->target);
  if (failure) {
    auto failed =
        co_await fail_close_retarget(*entry, *failure, std::string(kNoLongerAuthorizes), control);
    auto closed = co_await close_bundle_attempt(std::move(bundle), *failure, control);
    if (!failed) co_return std::unexpected(queue_failure(failed.error()));
    if (!closed) co_return std::unexpected(queue_failure(closed.error()));
    co_return Result<void>{};
  }

  // 12. The commit: the target record takes the connection's place.
  std::optional<state::ConnectionRecord> displaced;
  std::optional<state::ConnectionError> refused;
  {
    auto registry = co_await connections->lock();
    auto replaced = registry->replace(entry->target);
    if (replaced) {
      displaced = std::move(*replaced);
    } else {
      refused = replaced.error();
    }
  }
  if (refused) {
    PELM_WARN(kLogTarget, "failed to commit confirmed retarget", {"service_connection_id", id},
              {"error", log::display(refused->to_string())});
    auto failed =
        co_await fail_close_retarget(*entry, "retarget_commit_failed",
                                     "service could not commit the confirmed retarget", control);
    auto closed =
        co_await close_bundle_attempt(std::move(bundle), "retarget_commit_failed", control);
    if (!failed) co_return std::unexpected(queue_failure(failed.error()));
    if (!closed) co_return std::unexpected(queue_failure(closed.error()));
    co_return Result<void>{};
  }
  if (displaced->communication_attempt_id) {
    // The old session's agent stops its attempt.
    const std::string old_attempt = *displaced->communication_attempt_id;
    co_await stop_agent_attempt(agents, std::move(*displaced), old_attempt, "session_retarget");
  }

  // 13. The new attempt starts against the target record.
  co_return co_await start_attempt_from_bundle(std::move(bundle), std::move(control));
}

Task<std::expected<void, QueueError>> ServiceRuntime::fail_close_retarget(PendingRetarget retarget,
                                                                          std::string code,
                                                                          std::string message,
                                                                          ControlTx control) {
  const std::string id = retarget.current.service_connection_id;
  std::optional<state::ConnectionRecord> removed;
  {
    auto registry = co_await connections->lock();
    removed = registry->remove(id);
  }
  // The current record stands in when the connection is no longer stored.
  state::ConnectionRecord record = removed ? std::move(*removed) : std::move(retarget.current);
  if (record.communication_attempt_id) {
    const std::string attempt = *record.communication_attempt_id;
    co_await stop_agent_attempt(agents, std::move(record), attempt, "retarget_failed");
  }
  backend::BackendControl item{backend::BackendControl::Reject{id, code, std::move(message)}};
  auto queued = co_await queue_backend_control(std::move(item), std::move(control));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  PELM_WARN(kLogTarget, "retarget failed closed", {"service_connection_id", id}, {"code", code});
  co_return std::expected<void, QueueError>{};
}

}  // namespace pelm_service::runtime
