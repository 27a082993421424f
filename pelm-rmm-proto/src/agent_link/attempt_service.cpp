// The service's half: its writers of the attempt control messages.
#include "pelm-rmm-proto/src/agent_link/attempt.hpp"

#include <utility>

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;

namespace {

void write_turn_service(ObjectWriter& object, const TurnCredentials& turn) {
  object.key("agent_turn_service");
  ObjectWriter t(object.buffer());
  t.texts("urls", turn.urls);
  t.text("username", turn.username);
  t.text("password", turn.password.expose());
  if (turn.credential) {
    t.text("credential", turn.credential->expose());
  } else {
    t.null("credential");
  }
  t.i64("expires_at", turn.expires_at);
  t.close();
}

}  // namespace

std::string_view to_string(QuickGateStatus status) {
  switch (status) {
    case QuickGateStatus::ok:
      return "ok";
    case QuickGateStatus::password_required:
      return "password_required";
    case QuickGateStatus::consent_unavailable:
      return "consent_unavailable";
    case QuickGateStatus::consent_denied:
      return "consent_denied";
    case QuickGateStatus::unattended_denied:
      return "unattended_denied";
    case QuickGateStatus::unattended_throttled:
      return "unattended_throttled";
    case QuickGateStatus::backend_unavailable:
      return "backend_unavailable";
  }
  return "backend_unavailable";
}

void write_granted_capabilities(ObjectWriter& object, std::span<const std::string> capabilities) {
  object.texts("granted_capabilities", capabilities);
}

json::String write_start_attempt(const StartAttempt& m) {
  RecordWriter r("start_attempt", kProtocolVersion, 1024);
  ObjectWriter& o = r.object;
  o.text("gateway_url", m.gateway_url);
  o.text("service_connection_id", m.service_connection_id);
  o.text("communication_attempt_id", m.communication_attempt_id);
  o.text("input_authority_id", m.input_authority_id);
  o.text("communication_channel_id", m.communication_channel_id);
  o.text("agent_instance_id", m.agent_instance_id);
  o.text("os_session_generation", m.os_session_generation);
  o.text("agent_attach_ticket", m.agent_attach_ticket.expose());
  write_granted_capabilities(o, m.granted_capabilities);
  o.text("selected_codec", m.selected_codec);
  write_clipboard_policy(o, m.clipboard_policy);
  o.text("backend_epoch", m.backend_epoch);
  o.u64("lease_generation", m.lease_generation);
  o.u64("lease_remaining_ms", m.lease_remaining_ms);
  if (m.agent_turn_service) write_turn_service(o, *m.agent_turn_service);
  if (m.quick_gate) o.boolean("quick_gate", true);
  return r.take();
}

json::String write_stop_attempt(std::string_view communication_attempt_id,
                                std::string_view reason) {
  RecordWriter r("stop_attempt", kProtocolVersion, 128);
  r.object.text("communication_attempt_id", communication_attempt_id);
  r.object.text("reason", reason);
  return r.take();
}

json::String write_lease_update(std::string_view communication_attempt_id,
                                std::string_view backend_epoch, std::uint64_t lease_generation,
                                std::uint64_t lease_remaining_ms) {
  RecordWriter r("lease_update", kProtocolVersion, 192);
  r.object.text("communication_attempt_id", communication_attempt_id);
  r.object.text("backend_epoch", backend_epoch);
  r.object.u64("lease_generation", lease_generation);
  r.object.u64("lease_remaining_ms", lease_remaining_ms);
  return r.take();
}

json::String write_quick_gate_result(std::string_view communication_attempt_id,
                                     QuickGateStatus status) {
  RecordWriter r("quick_gate_result", kProtocolVersion, 128);
  r.object.text("communication_attempt_id", communication_attempt_id);
  r.object.text("status", to_string(status));
  return r.take();
}

}  // namespace pelm_rmm_proto::agent_link
