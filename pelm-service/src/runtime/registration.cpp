// Joining a tenant, the backend request tasks, and registration feedback to
// windows.
//
// FIRST BODIES: backend_request_task and send_registration_failure (with a
// code and a message) are complete; the joins are not built yet.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

Task<void> backend_request_task(std::shared_ptr<ServiceRuntime> runtime,
                                backend::BackendEvent event, ControlTx control,
                                SessionsTx sessions_tx) {
  auto handled = co_await runtime->handle_backend_event(std::move(event), std::move(control),
                                                        std::move(sessions_tx));
  if (!handled) {
    PELM_ERROR(kLogTarget, "concurrent backend request handling failed",
               {"error", log::display(handled.error())});
  }
}

Task<void> ServiceRuntime::prompt_pending_join() { co_return; }

Task<void> ServiceRuntime::answer_join(state::AgentHandle window, gate::PendingJoin join,
                                       bool /*accept*/) {
  PELM_WARN(kLogTarget, "join answers are not built yet",
            {"window_instance_id", window.agent_instance_id}, {"request_id", join.request_id});
  co_return;
}

Task<void> ServiceRuntime::join_with_token(state::AgentHandle window, std::string /*gateway_url*/,
                                           pelm_base::secret::SecretString /*registration_token*/) {
  PELM_WARN(kLogTarget, "token joins are not built yet",
            {"window_instance_id", window.agent_instance_id});
  co_return;
}

std::string_view registration_failure_code(const registration::RegistrationError& /*error*/) {
  return "registration_protocol_error";
}

Task<Result<void>> send_registration_progress(state::AgentHandle /*window*/,
                                              protocol::RegistrationOperation /*operation*/) {
  co_return std::unexpected(service_error("registration progress is not built yet"));
}

Task<Result<void>> send_registration_accepted(state::AgentHandle /*window*/) {
  co_return std::unexpected(service_error("registration acceptance is not built yet"));
}

Task<void> send_registration_failure(state::AgentHandle window, std::string code,
                                     std::string message) {
  auto frame = protocol::write_registration_error(code, message);
  if (!frame) {
    PELM_WARN(kLogTarget, "failed to report registration error to UI",
              {"error", log::display(std::string(frame.error().to_string()))});
    co_return;
  }
  auto sent = co_await send_window_command(std::move(window), outbound_frame(std::move(*frame)));
  if (!sent) {
    const std::string text = sent.error().kind() == QueueError::Kind::timed_out
                                 ? "registration UI command timed out"
                                 : sent.error().to_string();
    PELM_WARN(kLogTarget, "failed to report registration error to UI",
              {"error", log::display(text)});
  }
}

}  // namespace pelm_service::runtime
