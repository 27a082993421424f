// Joining a tenant, the backend request tasks, and registration feedback to
// windows.
//
// A device without a tenant joins one either when the person at the
// computer accepts a join request of the backend (answer_join) or by a
// registration token typed into a window (join_with_token), which may also
// move the device to another registration gateway. Every outcome is told to
// the window that asked with the registration frames.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/backend/session.hpp"
#include "pelm-service/src/platform/macos.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/rest/join.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using pelm_base::secret::SecretString;
using registration::RegistrationError;

namespace {

constexpr std::size_t kMaxRegistrationToken = 4096;
constexpr std::size_t kMaxTenantName = 256;

// What a token join ends with, told to the window once the device record is
// no longer locked: a failure, an acceptance, or nothing (a gateway move,
// after which the service restarts).
struct JoinOutcome {
  std::optional<RegistrationError> failure;
  bool accepted = false;
};

JoinOutcome failure(RegistrationError error) { return JoinOutcome{std::move(error), false}; }

// The steps of a token join after the progress frame, in user mode not
// reached. The device record lock is held from the tenant check to the
// store when the device has no enrolment yet, so that nothing else enrols it
// meanwhile; otherwise it is released during the gateway call.
Task<JoinOutcome> token_join(std::shared_ptr<ServiceRuntime> rt, state::AgentHandle window,
                             std::string requested_gateway, SecretString typed_token,
                             SecretString authorization) {
  const auto& config = *rt->config;
  std::optional<device::SharedDevice::Guard> held;
  {
    auto first = co_await rt->device->lock();
    held.emplace(std::move(first));
  }
  if (!(*held)->tenant_id.empty()) {
    co_return failure(RegistrationError::rejected("machine_already_registered",
                                                  "this computer already belongs to a team"));
  }
  const device::DeviceRecord record = **held;
  if (record.enrolled()) held.reset();

  // The token: a locked stored token wins over the typed one.
  SecretString token = record.registration_token_locked && !record.registration_token.empty()
                           ? record.registration_token
                           : std::move(typed_token);
  typed_token.clear();
  if (token.empty() || token.size() > kMaxRegistrationToken) {
    co_return failure(RegistrationError::protocol("a registration token is required"));
  }

  // The gateway the service registers at now, and the one asked for.
  auto origin = config.gateway_url();
  if (!origin) co_return failure(RegistrationError::invalid_gateway(origin.error()));
  auto current = registration::normalize_gateway_url(*origin, config.allow_insecure_ws);
  if (!current) co_return failure(std::move(current.error()));
  auto resolved = resolve_registration_gateway(*current, record.gateway_locked, requested_gateway,
                                               config.allow_insecure_ws);
  if (!resolved) co_return failure(std::move(resolved.error()));

  if (*resolved != *current) {
    // The machine service is root and would take updates and tasks from the
    // new gateway's backend: only an administrator of the machine moves it,
    // shown as for the unattended access change by an authorization that
    // holds the administrator right (membership of a group is no consent).
    if (rt->mode == mode::ServiceMode::Machine) {
      const auto ex = co_await async::current_executor;
      auto approve = async::spawn_blocking(ex, [text = std::move(authorization)]() {
        return platform::administrator_approved(std::string(text.expose()));
      });
      auto approved = co_await approve.join();
      const bool administrator = approved && *approved;
      if (!administrator) {
        PELM_WARN(kLogTarget, "refused a registration gateway change from a window",
                  {"window_instance_id", window.agent_instance_id});
        co_return failure(RegistrationError::rejected(
            "not_authorized", "An administrator of this computer has to approve the change."));
      }
    }
    if (!held) {
      auto again = co_await rt->device->lock();
      held.emplace(std::move(again));
    }
    if (!(*held)->tenant_id.empty()) {
      co_return failure(RegistrationError::rejected("machine_already_registered",
                                                    "this computer already belongs to a team"));
    }
    device::DeviceRecord before = **held;
    device::DeviceRecord& r = **held;
    r.machine_enrollment_id.clear();
    r.machine_credential.clear();
    r.computer_id.clear();
    r.tenant_id.clear();
    r.tenant_name.clear();
    r.registration_token_locked = false;
    r.gateway_url = *resolved;
    r.set_registration_token(std::move(token));
    auto committed = co_await rt->device->commit(*held);
    if (!committed) {
      PELM_WARN(kLogTarget, "failed to persist the registration gateway",
                {"error", log::display(committed.error().to_string())});
      // The record in memory stays what the file holds.
      r = std::move(before);
      co_return failure(RegistrationError::protocol("registration input could not be saved"));
    }
    PELM_INFO(kLogTarget, "registration gateway changed", {"gateway_url", *resolved});
    async::Notify changed = rt->gateway_changed;  // copies share the notification
    changed.notify_waiters();
    co_return JoinOutcome{};
  }

  // Register the token at this gateway.
  auto client = rt->registration_client();
  if (!client) {
    RegistrationError e = std::move(client.error());
    if (e.kind() != RegistrationError::Kind::InvalidGateway) {
      e = RegistrationError::invalid_gateway(e.text());
    }
    co_return failure(std::move(e));
  }
  auto grant = co_await registration::register_with_token(*client, std::move(token), record.hwid,
                                                          record.swid);
  if (!grant) {
    PELM_WARN(kLogTarget, "registration token refused",
              {"code", registration_failure_code(grant.error())});
    co_return failure(std::move(grant.error()));
  }
  if (!held) {
    auto again = co_await rt->device->lock();
    held.emplace(std::move(again));
  }
  if ((*held)->enrolled() && (*held)->machine_enrollment_id != grant->machine_enrollment_id) {
    PELM_WARN(kLogTarget, "the token grant names another device");
    co_return failure(RegistrationError::protocol("backend answered for another device"));
  }
  (*held)->accept(std::move(*grant));
  auto committed = co_await rt->device->commit(*held);
  if (!committed) {
    // The grant stays in memory (the backend issued it); the device counts
    // as not persisted and the backend task stores it again.
    PELM_ERROR(kLogTarget, "the enrolled device could not be written to its file",
               {"error", log::display(committed.error().to_string())});
    co_return failure(RegistrationError::protocol("the device file could not be written"));
  }
  PELM_INFO(kLogTarget, "device enrolled with a registration token",
            {"tenant_id", (*held)->tenant_id});
  co_return JoinOutcome{std::nullopt, true};
}

Task<Result<void>> send_registration_frame(state::AgentHandle window, protocol::WindowFrame frame) {
  if (!frame) co_return std::unexpected(service_error(std::string(frame.error().to_string())));
  auto sent = co_await send_window_command(std::move(window), outbound_frame(std::move(*frame)));
  if (!sent) {
    co_return std::unexpected(service_error(sent.error().kind() == QueueError::Kind::timed_out
                                                ? std::string("registration UI command timed out")
                                                : sent.error().to_string()));
  }
  co_return Result<void>{};
}

}  // namespace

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

std::expected<std::string, RegistrationError> resolve_registration_gateway(
    std::string_view current, bool locked, std::string_view requested, bool allow_insecure) {
  const std::string_view chosen =
      pelm_base::text::trim_unicode_whitespace(requested).empty() ? current : requested;
  auto normal = registration::normalize_gateway_url(chosen, allow_insecure);
  if (!normal) return std::unexpected(std::move(normal.error()));
  if (locked && *normal != current) {
    return std::unexpected(
        RegistrationError::invalid_gateway("gateway was fixed during installation"));
  }
  return std::move(*normal);
}

std::expected<registration::RegistrationClient, RegistrationError>
ServiceRuntime::registration_client() const {
  auto origin = config->gateway_url();
  if (!origin) return std::unexpected(RegistrationError::invalid_gateway(origin.error()));
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      from_ms(config->backend_connect_timeout_ms));
  return registration::RegistrationClient::create(*origin, config->allow_insecure_ws, timeout);
}

Task<void> ServiceRuntime::prompt_pending_join() {
  std::optional<std::string> generation;
  {
    auto w = windows->try_lock();
    if (!w) co_return;
    generation = (*w)->window_generation;
  }
  if (!generation) co_return;
  auto window = co_await launcher_window(std::move(*generation));
  if (!window) co_return;

  protocol::WindowFrame frame;
  {
    auto g = co_await gates->lock();
    auto& pending = g->pending_join();
    if (!pending || pending->window_agent_instance_id == window->agent_instance_id) co_return;
    pending->window_agent_instance_id = window->agent_instance_id;
    const Instant t = now();
    const Clock::duration left =
        pending->deadline > t ? pending->deadline - t : Clock::duration::zero();
    frame = window_prompt_frame(protocol::PromptKind::join, pending->request_id,
                                pending->operator_name, pending->tenant_name, left);
  }
  if (!frame) co_return;
  (void)co_await send_window_command(std::move(*window), outbound_frame(std::move(*frame)));
}

Task<void> ServiceRuntime::answer_join(state::AgentHandle window, gate::PendingJoin join,
                                       bool accept) {
  auto rest_handle = co_await current_rest();
  if (!accept) {
    if (!rest_handle) {
      PELM_INFO(kLogTarget,
                "join request declined at the device while offline; it expires on the backend",
                {"request_id", join.request_id});
      co_return;
    }
    auto declined = co_await rest::answer_join(*rest_handle, join.request_id, false);
    if (!declined) {
      PELM_WARN(kLogTarget, "failed to decline the join request", {"request_id", join.request_id},
                {"error", log::display(declined.error().to_string())});
    }
    PELM_INFO(kLogTarget, "join request declined at the device", {"request_id", join.request_id});
    co_return;
  }

  if (!rest_handle) {
    RegistrationError offline = RegistrationError::transport("the device is offline");
    co_await send_registration_failure(std::move(window), std::move(offline));
    co_return;
  }
  (void)co_await send_registration_progress(window, protocol::RegistrationOperation::join);
  auto answered = co_await rest::answer_join(*rest_handle, join.request_id, true);
  rest_handle.reset();
  if (!answered) {
    PELM_WARN(kLogTarget, "the join request failed", {"request_id", join.request_id},
              {"error", log::display(answered.error().to_string())});
    const std::string code = answered.error().is_transport() ? std::string("backend_unreachable")
                                                             : std::string(answered.error().code());
    RegistrationError refused = RegistrationError::rejected(code, answered.error().to_string());
    co_await send_registration_failure(std::move(window), std::move(refused));
    co_return;
  }
  const rest::DeviceJoinResult& result = *answered;
  const std::string tenant_id = result.tenant_id.value_or(std::string());
  const std::string tenant_name(pelm_base::text::utf8_cut(join.tenant_name, kMaxTenantName));
  if (result.status != "accepted" || tenant_id.empty() ||
      !device::check_backend_identity("", tenant_id, tenant_name)) {
    RegistrationError invalid =
        RegistrationError::protocol("backend returned an invalid join answer");
    co_await send_registration_failure(std::move(window), std::move(invalid));
    co_return;
  }

  std::optional<RegistrationError> failed;
  {
    auto record = co_await device->lock();
    if (record->machine_enrollment_id != result.machine_enrollment_id) {
      PELM_WARN(kLogTarget, "the join answer names another device",
                {"request_id", join.request_id});
      failed = RegistrationError::protocol("backend answered for another device");
    } else {
      device::DeviceRecord before = *record;
      (void)record->set_tenant(tenant_id);
      record->tenant_name = tenant_name;
      auto committed = co_await device->commit(record);
      if (committed && !before.unattended_hash.empty() && record->unattended_hash.empty()) {
        backend::log_unattended_cleared(before.tenant_id, record->tenant_id);
      }
      if (!committed) {
        // Not reported as joined: a tenant that is only in memory would be
        // gone after a restart.
        PELM_WARN(kLogTarget, "the joined device's tenant could not be written to its file",
                  {"error", log::display(committed.error().to_string())});
        *record = std::move(before);
        failed = RegistrationError::protocol("the device file could not be written");
      } else {
        PELM_INFO(kLogTarget, "device joined a tenant", {"tenant_id", tenant_id});
      }
    }
  }
  if (failed) {
    co_await send_registration_failure(std::move(window), std::move(*failed));
    co_return;
  }
  (void)co_await send_registration_accepted(std::move(window));
}

Task<void> ServiceRuntime::join_with_token(state::AgentHandle window, std::string gateway_url,
                                           SecretString registration_token,
                                           SecretString authorization) {
  (void)co_await send_registration_progress(window,
                                            protocol::RegistrationOperation::register_in_token);
  if (mode == mode::ServiceMode::User) {
    registration_token.clear();
    authorization.clear();
    RegistrationError portable = RegistrationError::rejected(
        "device_portable", "install ZedeVIV on this computer before joining a team");
    co_await send_registration_failure(std::move(window), std::move(portable));
    co_return;
  }
  auto outcome = co_await token_join(shared_from_this(), window, std::move(gateway_url),
                                     std::move(registration_token), std::move(authorization));
  if (outcome.failure) {
    co_await send_registration_failure(std::move(window), std::move(*outcome.failure));
  } else if (outcome.accepted) {
    (void)co_await send_registration_accepted(std::move(window));
  }
}

Task<void> join_task(std::shared_ptr<ServiceRuntime> runtime, state::AgentHandle window,
                     std::string gateway_url, pelm_base::secret::SecretString registration_token,
                     pelm_base::secret::SecretString authorization) {
  co_await runtime->join_with_token(std::move(window), std::move(gateway_url),
                                    std::move(registration_token), std::move(authorization));
}

std::string_view registration_failure_code(const RegistrationError& error) { return error.code(); }

Task<Result<void>> send_registration_progress(state::AgentHandle window,
                                              protocol::RegistrationOperation operation) {
  auto frame = protocol::write_registration_progress(operation);
  co_return co_await send_registration_frame(std::move(window), std::move(frame));
}

Task<Result<void>> send_registration_accepted(state::AgentHandle window) {
  auto frame = protocol::write_registration_accepted();
  co_return co_await send_registration_frame(std::move(window), std::move(frame));
}

Task<void> send_registration_failure(state::AgentHandle window, RegistrationError error) {
  std::string code(registration_failure_code(error));
  std::string message = error.to_string();
  co_await send_registration_failure(std::move(window), std::move(code), std::move(message));
}

Task<void> send_registration_failure(state::AgentHandle window, std::string code,
                                     std::string message) {
  auto frame = protocol::write_registration_error(code, message);
  auto sent = co_await send_registration_frame(std::move(window), std::move(frame));
  if (!sent) {
    PELM_WARN(kLogTarget, "failed to report registration error to UI",
              {"error", log::display(sent.error())});
  }
}

}  // namespace pelm_service::runtime
