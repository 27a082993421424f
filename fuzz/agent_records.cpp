// The agent's and windows' readers of what the service sends, on any text.
// A start_attempt that reads is written again by the service's writer and
// must read back to the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/service_ipc/protocol/window.hpp"
#include "pelm-service/src/protocol/attempt.hpp"

namespace {

namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;

bool same(const agent::StartAttempt& x, const agent::StartAttempt& y) {
  const bool turn_same =
      x.agent_turn_service.has_value() == y.agent_turn_service.has_value() &&
      (!x.agent_turn_service ||
       (x.agent_turn_service->urls == y.agent_turn_service->urls &&
        x.agent_turn_service->username == y.agent_turn_service->username &&
        x.agent_turn_service->password.expose() == y.agent_turn_service->password.expose() &&
        x.agent_turn_service->credential.has_value() ==
            y.agent_turn_service->credential.has_value() &&
        (!x.agent_turn_service->credential || x.agent_turn_service->credential->expose() ==
                                                  y.agent_turn_service->credential->expose()) &&
        x.agent_turn_service->expires_at == y.agent_turn_service->expires_at));
  return turn_same && x.gateway_url == y.gateway_url &&
         x.service_connection_id == y.service_connection_id &&
         x.communication_attempt_id == y.communication_attempt_id &&
         x.input_authority_id == y.input_authority_id &&
         x.communication_channel_id == y.communication_channel_id &&
         x.agent_instance_id == y.agent_instance_id &&
         x.os_session_generation == y.os_session_generation &&
         x.agent_attach_ticket.expose() == y.agent_attach_ticket.expose() &&
         x.granted_capabilities == y.granted_capabilities && x.selected_codec == y.selected_codec &&
         x.clipboard_policy == y.clipboard_policy && x.backend_epoch == y.backend_epoch &&
         x.lease_generation == y.lease_generation && x.lease_remaining_ms == y.lease_remaining_ms &&
         x.quick_gate == y.quick_gate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = agent::read_start_attempt(text)) {
    (void)agent::start_attempt_rejection(*m, "inst-1", "gen-1", "rc");
    // The service's writer takes the record the agent read: one definition
    // serves both ends.
    const pelm_base::json::String again = service::write_start_attempt(*m);
    auto back = agent::read_start_attempt(std::string_view(again.data(), again.size()));
    PELM_FUZZ_CHECK(back.has_value());
    PELM_FUZZ_CHECK(back->type == "start_attempt" && back->protocol_version == 3);
    PELM_FUZZ_CHECK(same(*m, *back));
  }
  if (auto m = agent::read_stop_attempt(text)) (void)agent::stop_attempt_valid(*m);
  if (auto m = agent::read_lease_update(text)) {
    (void)agent::lease_update_valid(*m);
    PELM_FUZZ_CHECK(agent::lease_extension(m->lease_remaining_ms).count() <= 300000);
  }
  if (auto m = agent::read_quick_gate_result(text)) (void)agent::quick_gate_result_valid(*m);

  (void)agent::read_device_state(text);
  if (auto m = agent::read_window_prompt(text)) {
    (void)agent::window_prompt_accepted(*m);
    PELM_FUZZ_CHECK(agent::window_prompt_keep_ms(*m) <= agent::kWindowPromptMaxMs);
  }
  (void)agent::read_window_prompt_closed(text);
  (void)agent::read_unattended_result(text);
  (void)agent::read_install_result(text);
  (void)agent::read_show_permissions(text);
  (void)agent::read_registration_progress(text);
  (void)agent::read_registration_error(text);
  (void)agent::read_registration_accepted(text);
  (void)agent::read_registration_state(text);
  (void)agent::read_registration_id(text);
  return 0;
}
