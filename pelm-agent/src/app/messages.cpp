#include <algorithm>

#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/app/heap.hpp"
#include "pelm-agent/src/app/platform.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/service_ipc/protocol/hello.hpp"
#include "pelm-agent/src/session/attempt.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::app {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace protocol = service_ipc::protocol;

namespace {

constexpr std::string_view kTarget = "pelm_agent::app";

Task<void> lease_timer(EventSender events, std::string attempt_id, std::string backend_epoch,
                       std::uint64_t lease_generation, Clock::time_point lease_deadline) {
  co_await async::sleep_until(lease_deadline);
  LeaseExpired expired{std::move(attempt_id), std::move(backend_epoch), lease_generation};
  auto posted = events.send(AppEvent(std::move(expired)));
  (void)posted;
}

void start_lease_timer(const async::Executor& ex, Connection& conn, const std::string& attempt_id,
                       const ActiveAttempt& attempt) {
  auto timer = lease_timer(conn.events, attempt_id, attempt.backend_epoch, attempt.lease_generation,
                           attempt.lease_deadline);
  auto handle = async::spawn(ex, std::move(timer));
  (void)handle;  // detached; a timer of an earlier generation finds nothing to do
}

}  // namespace

Task<void> attempt_task(session::AttemptConfig config, std::string attempt_id,
                        session::StopReceiver stop, EventSender events,
                        session::AttemptOptions options) {
  // The attempt runs as a task of its own, so that whatever escapes it (an
  // exception thrown anywhere below the session) still ends here with an
  // outcome: left alone it would end the attempt's task, close its channel
  // and report nothing, and the attempt would stay registered until its
  // lease ran out.
  const async::Executor ex = co_await async::current_executor;
  auto running = async::spawn(
      ex, session::run_attempt(std::move(config), std::move(stop), std::move(options)));
  auto joined = co_await running.join();
  // Only the runtime's shutdown cancels the attempt's own task: nobody is
  // left to take an outcome.
  if (!joined && joined.error().is_cancelled()) co_return;
  session::Outcome outcome = session::success();
  if (joined) {
    outcome = std::move(*joined);
  } else {
    PELM_WARN(kTarget, "attempt ended by a fault", {"attempt", log::display(attempt_id)},
              {"error", log::display(joined.error().to_string())});
    outcome = session::failure(std::string(kAttemptFault));
  }
  auto trim = [] { return release_freed_memory(); };
  auto trimmed = co_await async::run_blocking(trim);
  (void)trimmed;
  AttemptFinished finished{std::move(attempt_id), std::move(outcome)};
  auto posted = events.send(AppEvent(std::move(finished)));
  (void)posted;  // the connection is gone: nobody wants the outcome
}

Task<bool> App::handle_service_message(Connection& conn, std::string_view text) {
  auto type = protocol::peek_message_type(text);
  if (!type) {
    PELM_INFO(kTarget, "service message header parse failed");
    co_return false;
  }
  if (*type == "ping") {
    co_await conn.send_frame(kPong);
    co_return true;
  }
  if (*type == "bootstrap_accepted") co_return handle_bootstrap_accepted(conn, text);
  if (*type == "start_attempt") {
    const bool ok = co_await handle_start_attempt(conn, text);
    co_return ok;
  }
  if (*type == "stop_attempt") {
    const bool ok = co_await handle_stop_attempt(conn, text);
    co_return ok;
  }
  if (*type == "lease_update") {
    const bool ok = co_await handle_lease_update(conn, text);
    co_return ok;
  }
  if (*type == "quick_gate_result") co_return handle_quick_gate_result(conn, text);
  if (*type == "clipboard_bridge_start" || *type == "clipboard_bridge_event" ||
      *type == "clipboard_bridge_stop") {
    co_return false;  // not served by this agent
  }
  PELM_INFO(kTarget, "unknown service message ignored", {"message_type", *type});
  co_return true;
}

bool App::handle_bootstrap_accepted(Connection& conn, std::string_view text) {
  if (!conn.hello_sent || conn.authenticated) return false;
  if (bootstrap_deadline_passed()) return false;
  auto record = protocol::read_bootstrap_accepted(text);
  if (!record) {
    PELM_INFO(kTarget, "bootstrap accepted parse failed",
              {"error", log::display(record.error().to_string())});
    return false;
  }
  if (record->type != "bootstrap_accepted" || record->protocol_version != kProtocolVersion ||
      record->os_session_generation != os_session_generation) {
    PELM_INFO(kTarget, "bootstrap accepted identity mismatch");
    return false;
  }
  conn.authenticated = true;
  authenticated_once = true;
  PELM_INFO(kTarget, "service authenticated session agent",
            {"instance", log::display(agent_instance_id)});
  return true;
}

Task<bool> App::handle_start_attempt(Connection& conn, std::string_view text) {
  if (!conn.authenticated) co_return false;
  auto message = protocol::read_start_attempt(text);
  if (!message) {
    PELM_INFO(kTarget, "start_attempt parse failed",
              {"error", log::display(message.error().to_string())});
    co_return false;
  }
  const std::string id = message->communication_attempt_id;
  const auto rejection =
      protocol::start_attempt_rejection(*message, agent_instance_id, os_session_generation, role);
  if (rejection) {
    co_await conn.write_status(id, "rejected", *rejection);
    co_return true;
  }
  if (conn.attempts.contains(id)) {
    co_await conn.write_status(id, "rejected", "duplicate_attempt");
    co_return true;
  }
  const std::string refusal = platform::session_refusal();
  if (!refusal.empty()) {
    co_await conn.write_status(id, "rejected", refusal);
    co_return true;
  }

  auto status_reported = std::make_shared<std::atomic<bool>>(false);
  session::AttemptConfig config;
  ActiveAttempt attempt;
  if (message->quick_gate) {
    auto [statuses_tx, statuses_rx] = async::unbounded_channel<std::string>();
    session::QuickGateLink link{outbound_frame_callback(conn.events), std::move(statuses_rx),
                                status_reported};
    config.quick_gate.emplace(std::move(link));
    attempt.statuses_tx.emplace(std::move(statuses_tx));
  }
  config.communication_attempt_id = id;
  config.service_connection_id = std::move(message->service_connection_id);
  config.input_authority_id = std::move(message->input_authority_id);
  config.communication_channel_id = std::move(message->communication_channel_id);
  config.agent_attach_ticket = std::move(message->agent_attach_ticket);
  config.agent_instance_id = agent_instance_id;
  config.gateway_url = std::move(message->gateway_url);
  config.selected_codec = std::move(message->selected_codec);
  config.granted_capabilities = std::move(message->granted_capabilities);
  config.clipboard_policy = std::move(message->clipboard_policy);
  config.agent_turn_service = std::move(message->agent_turn_service);

  auto [stop_tx, stop_rx] = session::stop_signal();
  attempt.backend_epoch = std::move(message->backend_epoch);
  attempt.lease_generation = message->lease_generation;
  attempt.lease_deadline = Clock::now() + protocol::lease_extension(message->lease_remaining_ms);
  attempt.stop_tx = std::move(stop_tx);
  attempt.status_reported = status_reported;
  auto [slot, inserted] = conn.attempts.emplace(id, std::move(attempt));
  (void)inserted;
  // Copies for the timer: the record may be gone once the status is written.
  const std::string epoch = slot->second.backend_epoch;
  const std::uint64_t generation = slot->second.lease_generation;
  const Clock::time_point deadline = slot->second.lease_deadline;

  co_await conn.write_status(id, "accepted", "");

  const async::Executor ex = co_await async::current_executor;
  {
    auto timer = lease_timer(conn.events, id, epoch, generation, deadline);
    auto handle = async::spawn(ex, std::move(timer));
    (void)handle;
  }
  std::erase_if(conn.attempt_tasks,
                [](const async::JoinHandle<void>& h) { return h.is_finished(); });
  auto task = attempt_task(std::move(config), id, std::move(stop_rx), conn.events);
  conn.attempt_tasks.push_back(async::spawn(ex, std::move(task)));
  co_return true;
}

Task<bool> App::handle_stop_attempt(Connection& conn, std::string_view text) {
  auto message = protocol::read_stop_attempt(text);
  if (!message) {
    PELM_INFO(kTarget, "stop_attempt parse failed",
              {"error", log::display(message.error().to_string())});
    co_return false;
  }
  if (!protocol::stop_attempt_valid(*message)) co_return false;
  auto found = conn.attempts.find(message->communication_attempt_id);
  if (found == conn.attempts.end()) co_return true;
  ActiveAttempt attempt = std::move(found->second);
  conn.attempts.erase(found);
  attempt.stop_tx.raise();
  co_await conn.write_status(message->communication_attempt_id, "closed", message->reason);
  co_return true;
}

Task<bool> App::handle_lease_update(Connection& conn, std::string_view text) {
  auto message = protocol::read_lease_update(text);
  if (!message) {
    PELM_INFO(kTarget, "lease_update parse failed",
              {"error", log::display(message.error().to_string())});
    co_return false;
  }
  // The service tells what is left of the renewed lease, and writes 0 when
  // the lease was over before the renewal reached it. That is the lease's
  // end, not a fault of the link: ending the link for it would end the
  // agent, and every attempt with it, with no status at all.
  const bool run_out = message->lease_remaining_ms == 0;
  if (run_out) message->lease_remaining_ms = 1;  // checked as any other renewal
  if (!protocol::lease_update_valid(*message)) co_return false;
  auto found = conn.attempts.find(message->communication_attempt_id);
  if (found == conn.attempts.end() || found->second.backend_epoch != message->backend_epoch ||
      message->lease_generation <= found->second.lease_generation) {
    co_return true;
  }
  if (run_out || Clock::now() >= found->second.lease_deadline) {
    ActiveAttempt attempt = std::move(found->second);
    conn.attempts.erase(found);
    attempt.stop_tx.raise();
    co_await conn.write_status(message->communication_attempt_id, "error", "lease_expired");
    co_return true;
  }
  found->second.lease_generation = message->lease_generation;
  found->second.lease_deadline =
      Clock::now() + protocol::lease_extension(message->lease_remaining_ms);
  const async::Executor ex = co_await async::current_executor;
  start_lease_timer(ex, conn, found->first, found->second);
  co_return true;
}

bool App::handle_quick_gate_result(Connection& conn, std::string_view text) {
  if (!conn.authenticated) return false;
  auto message = protocol::read_quick_gate_result(text);
  if (!message) {
    PELM_INFO(kTarget, "quick_gate_result parse failed",
              {"error", log::display(message.error().to_string())});
    return false;
  }
  if (!protocol::quick_gate_result_valid(*message)) return false;
  auto found = conn.attempts.find(message->communication_attempt_id);
  if (found != conn.attempts.end() && found->second.statuses_tx) {
    auto pushed = found->second.statuses_tx->send(std::move(message->status));
    (void)pushed;  // an attempt that stopped reading drops it
  } else {
    PELM_INFO(kTarget, "stale quick_gate_result ignored",
              {"communication_attempt_id", log::display(message->communication_attempt_id)});
  }
  return true;
}

Task<void> App::handle_attempt_finished(Connection& conn, AttemptFinished event) {
  auto found = conn.attempts.find(event.communication_attempt_id);
  if (found == conn.attempts.end()) co_return;
  ActiveAttempt attempt = std::move(found->second);
  conn.attempts.erase(found);
  if (attempt.status_reported && attempt.status_reported->load()) co_return;
  if (event.outcome) {
    co_await conn.write_status(event.communication_attempt_id, "closed", "");
  } else {
    co_await conn.write_status(event.communication_attempt_id, "error", event.outcome.error());
  }
}

Task<void> App::handle_lease_expired(Connection& conn, LeaseExpired event) {
  auto found = conn.attempts.find(event.communication_attempt_id);
  if (found == conn.attempts.end() || found->second.backend_epoch != event.backend_epoch ||
      found->second.lease_generation != event.lease_generation) {
    co_return;
  }
  if (Clock::now() < found->second.lease_deadline) {
    const async::Executor ex = co_await async::current_executor;
    start_lease_timer(ex, conn, found->first, found->second);
    co_return;
  }
  ActiveAttempt attempt = std::move(found->second);
  conn.attempts.erase(found);
  attempt.stop_tx.raise();
  co_await conn.write_status(event.communication_attempt_id, "error", "lease_expired");
}

}  // namespace pelm_agent::app
