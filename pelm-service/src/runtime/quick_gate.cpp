// Quick gate and consent admission: the agent's quick gate, the consent
// prompt and its answer, the unattended password, the answer to the agent,
// and refusals towards the backend.
#include <chrono>
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/uuid/uuid.hpp"
#include "pelm-service/src/gate/password.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kFrameLimit = 250ms;

// {"type":"quick_gate_result","protocol_version":3,"communication_attempt_id":..,"status":..}
// with the status as text ("no_answer" included).
pelm_base::json::String quick_gate_result(std::string_view communication_attempt_id,
                                          std::string_view status) {
  pelm_base::json::String out;
  out.reserve(128);
  protocol::ObjectWriter o(out);
  o.text("type", "quick_gate_result");
  o.u64("protocol_version", 3);
  o.text("communication_attempt_id", communication_attempt_id);
  o.text("status", status);
  o.close();
  return out;
}

// The password check as a blocking job. The copies it holds are wiped when
// the job goes, whether it ran or not.
struct PasswordCheck {
  std::string stored;
  std::string password;

  PasswordCheck(std::string_view stored_hash, std::string_view presented)
      : stored(stored_hash), password(presented) {}
  PasswordCheck(PasswordCheck&& other) noexcept
      : stored(std::move(other.stored)), password(std::move(other.password)) {
    pelm_base::secret::wipe(other.stored);
    pelm_base::secret::wipe(other.password);
  }
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;
  PasswordCheck& operator=(PasswordCheck&&) = delete;
  ~PasswordCheck() {
    pelm_base::secret::wipe(stored);
    pelm_base::secret::wipe(password);
  }

  bool operator()() {
    // The job wipes what it is given; what the moves leave here is wiped by
    // the destructor.
    return gate::password_matches_job(std::move(stored), std::move(password));
  }
};

}  // namespace

Task<Result<void>> ServiceRuntime::reject_connection(std::string service_connection_id,
                                                     std::string code, std::string reason,
                                                     ControlTx control) {
  backend::BackendControl item{
      backend::BackendControl::Reject{service_connection_id, code, std::move(reason)}};
  auto queued = co_await queue_backend_control(std::move(item), std::move(control));
  if (!queued) co_return std::unexpected(service_error(queued.error().to_string()));
  PELM_WARN(kLogTarget, "service connection rejected",
            {"service_connection_id", service_connection_id}, {"code", code});
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_quick_gate(ipc::AgentIpcEvent::QuickGate event,
                                                     ControlTx control,
                                                     SessionsTx /*sessions_tx*/) {
  const std::string attempt = event.record.communication_attempt_id;
  std::optional<state::ConnectionRecord> record;
  {
    auto registry = co_await connections->lock();
    for (auto& r : registry->for_agent_instance(event.agent_instance_id)) {
      if (r.communication_attempt_id && *r.communication_attempt_id == attempt) {
        record = std::move(r);
        break;
      }
    }
  }
  if (!record) {
    PELM_WARN(kLogTarget, "ignored a stale quick_gate",
              {"agent_instance_id", event.agent_instance_id});
    co_return Result<void>{};
  }
  if (!record->quick) {
    PELM_WARN(kLogTarget, "ignored quick_gate on a connection that is not quick",
              {"service_connection_id", record->service_connection_id});
    co_return Result<void>{};
  }
  // A repeated gate of an admitted attempt is answered again; the backend
  // heard of the opening already.
  if (record->quick->admitted) {
    co_await answer_quick_gate(std::move(*record), attempt, "ok");
    co_return Result<void>{};
  }
  if (event.record.kind != "auth") {
    co_await ask_consent(std::move(*record), attempt, std::move(control));
    co_return Result<void>{};
  }

  // The password gate.
  std::string status;
  pelm_base::secret::SecretString hash = device->unattended_hash();
  if (mode == mode::ServiceMode::User || hash.empty()) {
    status = "unattended_denied";
  } else {
    const Instant asked = now();
    bool allowed = false;
    {
      auto g = co_await gates->lock();
      allowed = g->password_attempt_allowed(asked);
    }
    if (!allowed) {
      // Throttled: the password is not even looked at.
      status = "unattended_throttled";
    } else {
      PasswordCheck check(hash.expose(), event.record.password.expose());
      const auto ex = co_await async::current_executor;
      auto job = async::spawn_blocking(ex, std::move(check));
      auto matched = co_await job.join();
      if (matched && *matched) {
        status = "ok";
      } else {
        // A failed check counts like a wrong password.
        auto g = co_await gates->lock();
        g->note_wrong_password(asked);
        status = "unattended_denied";
      }
    }
  }
  hash.clear();
  event.record.password.clear();

  if (status == "ok") {
    co_await admit_quick_gate(std::move(*record), attempt, "unattended", std::move(control));
  } else {
    co_await answer_quick_gate(std::move(*record), attempt, std::move(status));
  }
  co_return Result<void>{};
}

Task<void> ServiceRuntime::ask_consent(state::ConnectionRecord record,
                                       std::string communication_attempt_id,
                                       ControlTx /*control*/) {
  // What the agent hears when the prompt cannot be shown.
  std::string fallback = "consent_unavailable";
  if (mode == mode::ServiceMode::Machine && device->view().unattended_enabled) {
    fallback = "password_required";
  }

  bool possible = false;
  {
    auto catalog = co_await sessions->lock();
    auto entry = catalog->exact(record.os_session_id(), record.os_session_generation());
    possible =
        entry && entry->discovered_state == protocol::SessionState::available && !entry->view.login;
  }
  auto window = co_await launcher_window(record.os_session_generation());
  if (!window || !possible) {
    co_await answer_quick_gate(std::move(record), communication_attempt_id, std::move(fallback));
    co_return;
  }

  gate::PendingConsent consent;
  consent.request_id = pelm_base::uuid::random_uuid_v4();
  consent.service_connection_id = record.service_connection_id;
  consent.communication_attempt_id = communication_attempt_id;
  consent.agent_instance_id = record.agent_instance_id;
  consent.operator_id = record.quick->operator_id;
  consent.window_agent_instance_id = window->agent_instance_id;
  consent.deadline = now() + gate::kConsentTimeout;
  const std::string request_id = consent.request_id;
  bool added = false;
  {
    auto g = co_await gates->lock();
    added = g->add_consent(std::move(consent));
  }
  // A prompt for this attempt is already up: it stands, and this gate waits
  // for its answer.
  if (!added) co_return;

  auto frame =
      window_prompt_frame(protocol::PromptKind::consent, request_id, record.quick->operator_name,
                          record.quick->tenant_name, gate::kConsentTimeout);
  bool sent = false;
  if (frame) {
    auto queued = co_await send_window_frame(std::move(*window), outbound_frame(std::move(*frame)));
    sent = queued.has_value();
  }
  if (!sent) {
    {
      auto g = co_await gates->lock();
      (void)g->take_consent_of_attempt(communication_attempt_id);
    }
    co_await answer_quick_gate(std::move(record), communication_attempt_id, std::move(fallback));
    co_return;
  }
  PELM_INFO(kLogTarget, "consent requested in the launcher window",
            {"service_connection_id", record.service_connection_id},
            {"communication_attempt_id", communication_attempt_id});
}

Task<Result<void>> ServiceRuntime::handle_consent_reply(ipc::AgentIpcEvent::WindowReply reply,
                                                        ControlTx control,
                                                        SessionsTx /*sessions_tx*/) {
  std::optional<gate::PendingConsent> consent;
  {
    auto g = co_await gates->lock();
    consent = g->take_consent(reply.request_id, reply.agent_instance_id);
  }
  if (!consent) {
    PELM_WARN(kLogTarget, "ignored a stale consent reply",
              {"window_instance_id", reply.agent_instance_id});
    co_return Result<void>{};
  }
  std::optional<state::ConnectionRecord> record;
  {
    auto registry = co_await connections->lock();
    const auto* found = registry->get(consent->service_connection_id);
    if (found && found->communication_attempt_id == consent->communication_attempt_id) {
      record = *found;
    }
  }
  // The attempt is gone: nobody waits for this answer.
  if (!record) co_return Result<void>{};
  if (reply.accept) {
    co_await admit_quick_gate(std::move(*record), consent->communication_attempt_id, "consent",
                              std::move(control));
    co_return Result<void>{};
  }
  {
    auto g = co_await gates->lock();
    g->note_denied(consent->operator_id, now());
  }
  co_await answer_quick_gate(std::move(*record), consent->communication_attempt_id,
                             "consent_denied");
  co_return Result<void>{};
}

Task<void> ServiceRuntime::admit_quick_gate(state::ConnectionRecord record,
                                            std::string communication_attempt_id,
                                            std::string method, ControlTx control) {
  const std::string id = record.service_connection_id;
  bool current = false;
  {
    auto registry = co_await connections->lock();
    const auto* found = registry->get(id);
    current = found && found->communication_attempt_id == communication_attempt_id;
  }
  if (!current) {
    PELM_WARN(kLogTarget, "the attempt ended before its gate was answered",
              {"service_connection_id", id},
              {"communication_attempt_id", communication_attempt_id});
    co_return;
  }

  // The backend hears of the opening before the agent may go on.
  backend::BackendControl item{backend::BackendControl::AgentStatus{
      id, communication_attempt_id, record.agent_instance_id, "admitted", std::move(method)}};
  auto reported = co_await queue_backend_control(std::move(item), std::move(control));
  if (!reported) {
    PELM_WARN(kLogTarget, "the gate's opening could not be reported to the backend; refusing",
              {"service_connection_id", id}, {"error", log::display(reported.error())});
    co_await answer_quick_gate(std::move(record), std::move(communication_attempt_id),
                               "backend_unavailable");
    co_return;
  }

  bool admitted = false;
  {
    auto registry = co_await connections->lock();
    auto* found = registry->get_mut(id);
    if (found && found->communication_attempt_id == communication_attempt_id && found->quick) {
      found->quick->admitted = true;
      admitted = true;
    }
  }
  if (!admitted) {
    PELM_WARN(kLogTarget, "the attempt ended while its admission was reported",
              {"service_connection_id", id},
              {"communication_attempt_id", communication_attempt_id});
    co_return;
  }
  co_await answer_quick_gate(std::move(record), std::move(communication_attempt_id), "ok");
}

Task<void> ServiceRuntime::answer_quick_gate(state::ConnectionRecord record,
                                             std::string communication_attempt_id,
                                             std::string status) {
  // Any answer withdraws the attempt's prompt, except the hint that a
  // password may be asked for instead.
  if (status != "password_required") {
    auto g = co_await gates->lock();
    auto consent = g->take_consent_of_attempt(communication_attempt_id);
    if (consent) {
      // The gates stay locked while the window is told (at most the 250 ms
      // send), so no reply can take the consent meanwhile.
      co_await close_window_prompt(protocol::PromptKind::consent, consent->request_id,
                                   consent->window_agent_instance_id);
    }
  }
  PELM_INFO(kLogTarget, "quick gate answered",
            {"service_connection_id", record.service_connection_id},
            {"communication_attempt_id", communication_attempt_id}, {"status", status});

  auto agent =
      co_await agent_for_instance(record.agent_instance_id, record.os_session_generation());
  if (!agent) co_return;
  auto frame = outbound_frame(quick_gate_result(communication_attempt_id, status));
  // A full or closed queue drops the answer; the agent's own time-out
  // closes its side. The frame's bytes are wiped as it goes.
  (void)co_await agent->outbound.send_timeout(std::move(frame), kFrameLimit);

  if (status == "ok") co_await push_window_state();
}

}  // namespace pelm_service::runtime
