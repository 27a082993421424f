#include "pelm-service/src/protocol/agent_messages.hpp"

#include <utility>

#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_service::protocol {

namespace json = pelm_base::json;
namespace wire = pelm_rmm_proto::framing::wire;
using wire::into;

namespace {

json::RecordShape strict(std::string_view expecting) {
  return json::RecordShape{.expecting = expecting, .unknown = json::UnknownKeys::refuse};
}

template <class T, class F>
Decoded<T> decode(const json::Value& value, const json::RecordShape& shape, F&& fields) {
  T out;
  auto r = wire::read_record(value, shape, [&](json::RecordReader& f) { fields(f, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

void header(json::RecordReader& f, std::string& type, std::uint32_t& version) {
  f.required_with("type", into(type));
  f.required_with("protocol_version", into(version));
}

}  // namespace

Decoded<AttemptStatus> decode_attempt_status(const json::Value& value) {
  static const json::RecordShape shape{.expecting = "struct AttemptStatus"};
  return decode<AttemptStatus>(value, shape, [](json::RecordReader& f, AttemptStatus& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.required_with("status", into(m.status));
    f.optional_with("reason", into(m.reason));
  });
}

Decoded<QuickGate> decode_quick_gate(const json::Value& value) {
  static const json::RecordShape shape = strict("struct QuickGate");
  return decode<QuickGate>(value, shape, [](json::RecordReader& f, QuickGate& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.required_with("kind", into(m.kind));
    f.optional_with("password", into(m.password));
  });
}

Decoded<PermissionState> decode_permission_state(const json::Value& value) {
  static const json::RecordShape shape = strict("struct PermissionState");
  return decode<PermissionState>(value, shape, [](json::RecordReader& f, PermissionState& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("screen_recording", into(m.screen_recording));
    f.required_with("accessibility", into(m.accessibility));
    f.required_with("restart_required", into(m.restart_required));
  });
}

Decoded<RegisterInToken> decode_register_in_token(const json::Value& value) {
  static const json::RecordShape shape = strict("struct RegisterInToken");
  return decode<RegisterInToken>(value, shape, [](json::RecordReader& f, RegisterInToken& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("gateway_url", into(m.gateway_url));
    f.optional_with("registration_token", into(m.registration_token));
    f.optional_with("authorization", into(m.authorization));
  });
}

Decoded<GetRegisterId> decode_get_register_id(const json::Value& value) {
  static const json::RecordShape shape = strict("struct GetRegisterId");
  return decode<GetRegisterId>(value, shape, [](json::RecordReader& f, GetRegisterId& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("gateway_url", into(m.gateway_url));
  });
}

Decoded<SetUnattended> decode_set_unattended(const json::Value& value) {
  static const json::RecordShape shape = strict("struct SetUnattended");
  return decode<SetUnattended>(value, shape, [](json::RecordReader& f, SetUnattended& m) {
    header(f, m.type, m.protocol_version);
    f.optional_with("password", into(m.password));
    f.optional_with("authorization", into(m.authorization));
    f.optional_with("elevated_pid", into(m.elevated_pid));
  });
}

Decoded<Install> decode_install(const json::Value& value) {
  static const json::RecordShape shape = strict("struct Install");
  return decode<Install>(value, shape, [](json::RecordReader& f, Install& m) {
    header(f, m.type, m.protocol_version);
  });
}

Decoded<Disconnect> decode_disconnect(const json::Value& value) {
  static const json::RecordShape shape = strict("struct Disconnect");
  return decode<Disconnect>(value, shape, [](json::RecordReader& f, Disconnect& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("service_connection_id", into(m.service_connection_id));
  });
}

Decoded<WindowReply> decode_window_reply(const json::Value& value) {
  static const json::RecordShape shape = strict("struct WindowReply");
  return decode<WindowReply>(value, shape, [](json::RecordReader& f, WindowReply& m) {
    header(f, m.type, m.protocol_version);
    f.required_with("request_id", into(m.request_id));
    f.required_with("accept", into(m.accept));
  });
}

Decoded<ClipboardBridgeEvent> decode_clipboard_bridge_event(const json::Value& value) {
  static const json::RecordShape shape = strict("struct ClipboardBridgeEvent");
  return decode<ClipboardBridgeEvent>(
      value, shape, [](json::RecordReader& f, ClipboardBridgeEvent& m) {
        header(f, m.type, m.protocol_version);
        f.required_with("service_connection_id", into(m.service_connection_id));
        f.required_with("communication_attempt_id", into(m.communication_attempt_id));
        f.required_with("channel", into(m.channel));
        f.required_with("event", into(m.event));
        f.required_with("payload_base64", into(m.payload_base64));
        f.required_with("value", into(m.value));
        f.required_with("fail_attempt", into(m.fail_attempt));
      });
}

}  // namespace pelm_service::protocol
