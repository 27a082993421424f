#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "pelm-base/src/json/write.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace json = pelm_base::json;

namespace {

// One compact object, key by key; the first text that is not UTF-8 spoils
// the record.
class Record {
 public:
  Record(std::string_view type, std::uint32_t protocol_version) {
    out_.reserve(128);
    out_.push_back('{');
    text("type", type);
    number("protocol_version", protocol_version);
  }

  void text(std::string_view name, std::string_view value) {
    key(name);
    if (!error_) {
      auto r = json::append_string(value, out_);
      if (!r) error_ = std::move(r.error());
    }
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_.append(value ? "true" : "false");
  }

  Written finish() {
    if (error_) {
      pelm_base::secret::wipe(out_);
      return std::unexpected(std::move(*error_));
    }
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    if (has_key_) out_.push_back(',');
    has_key_ = true;
    out_.push_back('"');
    out_.append(name);  // the record's own keys need no escapes
    out_.append("\":");
  }

  json::String out_;
  bool has_key_ = false;
  std::optional<json::Error> error_;
};

}  // namespace

Written write_attempt_status(const AttemptStatus& m) {
  Record r("attempt_status", m.protocol_version);
  r.text("communication_attempt_id", m.communication_attempt_id);
  r.text("status", m.status);
  r.text("reason", m.reason);
  return r.finish();
}

Written write_quick_gate(const QuickGate& m) {
  Record r("quick_gate", m.protocol_version);
  r.text("communication_attempt_id", m.communication_attempt_id);
  r.text("kind", m.kind);
  r.text("password", m.password.expose());
  return r.finish();
}

Written write_permission_state(const PermissionState& m) {
  Record r("permission_state", m.protocol_version);
  r.boolean("screen_recording", m.screen_recording);
  r.boolean("accessibility", m.accessibility);
  r.boolean("restart_required", m.restart_required);
  return r.finish();
}

Written write_register_in_token(const RegisterInToken& m) {
  Record r("register_in_token", m.protocol_version);
  r.text("gateway_url", m.gateway_url);
  r.text("registration_token", m.registration_token.expose());
  if (!m.authorization.empty()) r.text("authorization", m.authorization.expose());
  return r.finish();
}

Written write_get_register_id(const GetRegisterId& m) {
  Record r("get_register_id", m.protocol_version);
  r.text("gateway_url", m.gateway_url);
  return r.finish();
}

Written write_set_unattended(const SetUnattended& m) {
  Record r("set_unattended", m.protocol_version);
  r.text("password", m.password.expose());
  r.text("authorization", m.authorization.expose());
  r.number("elevated_pid", m.elevated_pid);
  return r.finish();
}

Written write_install(const Install& m) {
  Record r("install", m.protocol_version);
  return r.finish();
}

Written write_disconnect(const Disconnect& m) {
  Record r("disconnect", m.protocol_version);
  r.text("service_connection_id", m.service_connection_id);
  return r.finish();
}

Written write_window_reply(const WindowReply& m) {
  Record r(m.is_join ? "join_reply" : "consent_reply", m.protocol_version);
  r.text("request_id", m.request_id);
  r.boolean("accept", m.accept);
  return r.finish();
}

}  // namespace pelm_agent::service_ipc::protocol
