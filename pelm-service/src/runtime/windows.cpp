// Window supervision and device state: the one launcher window the service
// keeps, the device_state it shows, and the prompt frames.
//
// FIRST BODIES: not built yet; the frames are written, nothing is sent.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

protocol::WindowFrame device_state_frame(const device::DeviceView& view, bool portable, bool online,
                                         std::string update_version,
                                         std::vector<protocol::DeviceStateConnection> connections) {
  protocol::DeviceState state;
  state.mode = portable ? "portable" : "installed";
  state.computer_id = view.computer_id;
  state.online = online;
  state.tenant_id = view.tenant_id;
  state.tenant_name = view.tenant_name;
  state.unattended_enabled = !portable && view.unattended_enabled;
  state.registration_token_locked = view.registration_token_locked;
  state.update_version = std::move(update_version);
  state.connections = std::move(connections);
  return protocol::write_device_state(state);
}

protocol::WindowFrame window_prompt_frame(protocol::PromptKind kind, std::string_view request_id,
                                          std::string_view operator_name,
                                          std::string_view tenant_name, Clock::duration timeout) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - s);
  return protocol::write_window_prompt(
      kind, request_id, operator_name, tenant_name,
      protocol::timeout_ms(static_cast<std::uint64_t>(s.count()),
                           static_cast<std::uint32_t>(ns.count())));
}

std::vector<protocol::DeviceStateConnection> admitted_quick_connections(
    std::span<const state::ConnectionRecord> records) {
  std::vector<protocol::DeviceStateConnection> rows;
  for (const auto& r : records) {
    if (!r.quick || !r.quick->admitted || !r.communication_attempt_id) continue;
    rows.push_back(protocol::device_state_connection(r.service_connection_id,
                                                     r.quick->operator_name, r.quick->tenant_name));
  }
  protocol::sort_device_state_connections(rows);
  return rows;
}

Task<void> ServiceRuntime::push_window_state() { co_return; }

Task<void> ServiceRuntime::maintain_window(SessionsTx /*sessions_tx*/, bool /*show_permissions*/) {
  co_return;
}

Task<void> ServiceRuntime::stop_window(std::string /*os_session_generation*/) { co_return; }

Result<std::shared_ptr<ServiceRuntime>> ServiceRuntime::host_window_in_process(
    std::shared_ptr<ServiceRuntime> runtime, WindowSink sink) {
  if (runtime->mode != mode::ServiceMode::User) {
    return std::unexpected(
        service_error("only user mode keeps the launcher window in the service's process"));
  }
  runtime->window_sink = std::move(sink);
  return runtime;
}

}  // namespace pelm_service::runtime
