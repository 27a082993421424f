#include "pelm-service/src/protocol/attempt.hpp"

namespace pelm_service::protocol {

namespace json = pelm_base::json;

namespace {

constexpr std::uint64_t kProtocolVersion = 3;

void write_turn_service(ObjectWriter& object, const TurnServiceWire& turn) {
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

void write_header(ObjectWriter& object, std::string_view type) {
  object.text("type", type);
  object.u64("protocol_version", kProtocolVersion);
}

}  // namespace

void write_granted_capabilities(ObjectWriter& object, std::span<const std::string> capabilities) {
  object.texts("granted_capabilities", capabilities);
}

json::String write_start_attempt(const StartAttempt& m) {
  json::String out;
  out.reserve(1024);
  ObjectWriter o(out);
  write_header(o, "start_attempt");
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
  o.close();
  return out;
}

json::String write_stop_attempt(std::string_view communication_attempt_id,
                                std::string_view reason) {
  json::String out;
  out.reserve(128);
  ObjectWriter o(out);
  write_header(o, "stop_attempt");
  o.text("communication_attempt_id", communication_attempt_id);
  o.text("reason", reason);
  o.close();
  return out;
}

json::String write_lease_update(std::string_view communication_attempt_id,
                                std::string_view backend_epoch, std::uint64_t lease_generation,
                                std::uint64_t lease_remaining_ms) {
  json::String out;
  out.reserve(192);
  ObjectWriter o(out);
  write_header(o, "lease_update");
  o.text("communication_attempt_id", communication_attempt_id);
  o.text("backend_epoch", backend_epoch);
  o.u64("lease_generation", lease_generation);
  o.u64("lease_remaining_ms", lease_remaining_ms);
  o.close();
  return out;
}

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

json::String write_quick_gate_result(std::string_view communication_attempt_id,
                                     QuickGateStatus status) {
  json::String out;
  out.reserve(128);
  ObjectWriter o(out);
  write_header(o, "quick_gate_result");
  o.text("communication_attempt_id", communication_attempt_id);
  o.text("status", to_string(status));
  o.close();
  return out;
}

}  // namespace pelm_service::protocol
