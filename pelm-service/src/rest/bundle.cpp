#include "pelm-service/src/rest/bundle.hpp"

#include "pelm-service/src/protocol/agent_role.hpp"

namespace pelm_service::rest {

namespace json = pelm_base::json;

json::ReadResult read_turn_service(const json::Value& v, protocol::TurnServiceWire& out) {
  protocol::TurnServiceWire t;
  auto r = json::read_record(v, {.expecting = "struct TurnServiceWire", .array_form = false},
                             [&](json::RecordReader& rr) {
                               rr.optional("urls", t.urls);
                               rr.optional("username", t.username);
                               rr.optional("password", t.password);
                               rr.optional("credential", t.credential);
                               rr.optional("expires_at", t.expires_at);
                             });
  if (r) out = std::move(t);
  return r;
}

json::ReadResult read_attempt_bundle_value(const json::Value& v, AttemptBundle& out) {
  AttemptBundle b;
  auto r = json::read_record(
      v, {.expecting = "struct AttemptBundle", .array_form = false}, [&](json::RecordReader& rr) {
        rr.required("service_connection_id", b.service_connection_id);
        rr.required("communication_attempt_id", b.communication_attempt_id);
        rr.required("communication_channel_id", b.communication_channel_id);
        rr.required("agent_instance_id", b.agent_instance_id);
        rr.optional("os_session_id", b.os_session_id);
        rr.required("os_session_generation", b.os_session_generation);
        rr.required("agent_attach_ticket", b.agent_attach_ticket);
        rr.optional_with("agent_turn_service", [&](const json::Value& x) -> json::ReadResult {
          if (x.is_null()) return {};
          protocol::TurnServiceWire t;
          auto tr = read_turn_service(x, t);
          if (tr) b.agent_turn_service = std::move(t);
          return tr;
        });
        rr.optional("selected_codec", b.selected_codec);
        rr.optional("granted_capabilities", b.granted_capabilities);
        rr.optional_with("clipboard_policy", [&](const json::Value& x) -> json::ReadResult {
          auto policy = protocol::read_clipboard_policy(x);
          if (!policy) return std::unexpected(std::move(policy.error()));
          b.clipboard_policy = std::move(*policy);
          return {};
        });
        rr.required("backend_epoch", b.backend_epoch);
        rr.required("lease_generation", b.lease_generation);
        rr.required("lease_valid_for_ms", b.lease_valid_for_ms);
        rr.optional("renew_after_ms", b.renew_after_ms);
        rr.optional("old_communication_attempt_id", b.old_communication_attempt_id);
      });
  if (r) out = std::move(b);
  return r;
}

RestResult<AttemptBundle> read_attempt_bundle(SendResult result) {
  return read_success<AttemptBundle>(std::move(result), read_attempt_bundle_value);
}

}  // namespace pelm_service::rest
