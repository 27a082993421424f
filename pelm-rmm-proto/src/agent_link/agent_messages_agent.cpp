// The agents' and windows' half: their writers of the records they send.
#include "pelm-rmm-proto/src/agent_link/agent_messages.hpp"

#include <string_view>
#include <utility>

#include "pelm-base/src/secret/secret.hpp"
#include "pelm-rmm-proto/src/agent_link/json_writer.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;

namespace {

// One record of an agent or a window; the first text that is not UTF-8
// spoils the record.
struct Record : RecordWriter {
  Record(std::string_view type, std::uint32_t protocol_version)
      : RecordWriter(type, protocol_version, 128, IllFormedText::refuse) {}

  Written finish() {
    if (object.error()) {
      pelm_base::secret::wipe(out);
      return std::unexpected(*object.error());
    }
    return take();
  }
};

}  // namespace

Written write_attempt_status(const AttemptStatus& m) {
  Record r("attempt_status", m.protocol_version);
  r.object.text("communication_attempt_id", m.communication_attempt_id);
  r.object.text("status", m.status);
  r.object.text("reason", m.reason ? std::string_view(*m.reason) : std::string_view());
  return r.finish();
}

Written write_quick_gate(const QuickGate& m) {
  Record r("quick_gate", m.protocol_version);
  r.object.text("communication_attempt_id", m.communication_attempt_id);
  r.object.text("kind", m.kind);
  r.object.text("password", m.password.expose());
  return r.finish();
}

Written write_permission_state(const PermissionState& m) {
  Record r("permission_state", m.protocol_version);
  r.object.boolean("screen_recording", m.screen_recording);
  r.object.boolean("accessibility", m.accessibility);
  r.object.boolean("restart_required", m.restart_required);
  return r.finish();
}

Written write_register_in_token(const RegisterInToken& m) {
  Record r("register_in_token", m.protocol_version);
  r.object.text("gateway_url", m.gateway_url);
  r.object.text("registration_token", m.registration_token.expose());
  if (!m.authorization.empty()) r.object.text("authorization", m.authorization.expose());
  return r.finish();
}

Written write_get_register_id(const GetRegisterId& m) {
  Record r("get_register_id", m.protocol_version);
  r.object.text("gateway_url", m.gateway_url);
  return r.finish();
}

Written write_set_unattended(const SetUnattended& m) {
  Record r("set_unattended", m.protocol_version);
  r.object.text("password", m.password.expose());
  r.object.text("authorization", m.authorization.expose());
  r.object.u64("elevated_pid", m.elevated_pid);
  return r.finish();
}

Written write_install(const Install& m) {
  Record r("install", m.protocol_version);
  return r.finish();
}

Written write_disconnect(const Disconnect& m) {
  Record r("disconnect", m.protocol_version);
  r.object.text("service_connection_id", m.service_connection_id);
  return r.finish();
}

Written write_window_reply(const WindowReply& m) {
  Record r(m.is_join() ? "join_reply" : "consent_reply", m.protocol_version);
  r.object.text("request_id", m.request_id);
  r.object.boolean("accept", m.accept);
  return r.finish();
}

}  // namespace pelm_rmm_proto::agent_link
