// The service's half: its decoders of what agents and windows send.
#include "pelm-rmm-proto/src/agent_link/agent_messages.hpp"

#include <string_view>
#include <utility>

#include "pelm-base/src/json/record.hpp"
#include "pelm-rmm-proto/src/agent_link/read.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;
using framing::wire::into;

namespace {

json::RecordShape strict(std::string_view expecting) {
  return json::RecordShape{.expecting = expecting, .unknown = json::UnknownKeys::refuse};
}

}  // namespace

Read<AttemptStatus> decode_attempt_status(const json::Value& value) {
  static const json::RecordShape shape{.expecting = "struct AttemptStatus"};
  return detail::read_parsed<AttemptStatus>(
      value, shape, [](json::RecordReader& f, AttemptStatus& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("communication_attempt_id", into(m.communication_attempt_id));
        f.required_with("status", into(m.status));
        f.optional_with("reason", into(m.reason));
      });
}

Read<QuickGate> decode_quick_gate(const json::Value& value) {
  static const json::RecordShape shape = strict("struct QuickGate");
  return detail::read_parsed<QuickGate>(value, shape, [](json::RecordReader& f, QuickGate& m) {
    detail::read_header(f, m.type, m.protocol_version);
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.required_with("kind", into(m.kind));
    f.optional_with("password", into(m.password));
  });
}

Read<PermissionState> decode_permission_state(const json::Value& value) {
  static const json::RecordShape shape = strict("struct PermissionState");
  return detail::read_parsed<PermissionState>(
      value, shape, [](json::RecordReader& f, PermissionState& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("screen_recording", into(m.screen_recording));
        f.required_with("accessibility", into(m.accessibility));
        f.required_with("restart_required", into(m.restart_required));
      });
}

Read<RegisterInToken> decode_register_in_token(const json::Value& value) {
  static const json::RecordShape shape = strict("struct RegisterInToken");
  return detail::read_parsed<RegisterInToken>(
      value, shape, [](json::RecordReader& f, RegisterInToken& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("gateway_url", into(m.gateway_url));
        f.optional_with("registration_token", into(m.registration_token));
        f.optional_with("authorization", into(m.authorization));
      });
}

Read<GetRegisterId> decode_get_register_id(const json::Value& value) {
  static const json::RecordShape shape = strict("struct GetRegisterId");
  return detail::read_parsed<GetRegisterId>(value, shape,
                                            [](json::RecordReader& f, GetRegisterId& m) {
                                              detail::read_header(f, m.type, m.protocol_version);
                                              f.required_with("gateway_url", into(m.gateway_url));
                                            });
}

Read<SetUnattended> decode_set_unattended(const json::Value& value) {
  static const json::RecordShape shape = strict("struct SetUnattended");
  return detail::read_parsed<SetUnattended>(
      value, shape, [](json::RecordReader& f, SetUnattended& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.optional_with("password", into(m.password));
        f.optional_with("authorization", into(m.authorization));
        f.optional_with("elevated_pid", into(m.elevated_pid));
      });
}

Read<Install> decode_install(const json::Value& value) {
  static const json::RecordShape shape = strict("struct Install");
  return detail::read_parsed<Install>(value, shape, [](json::RecordReader& f, Install& m) {
    detail::read_header(f, m.type, m.protocol_version);
  });
}

Read<Disconnect> decode_disconnect(const json::Value& value) {
  static const json::RecordShape shape = strict("struct Disconnect");
  return detail::read_parsed<Disconnect>(value, shape, [](json::RecordReader& f, Disconnect& m) {
    detail::read_header(f, m.type, m.protocol_version);
    f.required_with("service_connection_id", into(m.service_connection_id));
  });
}

Read<WindowReply> decode_window_reply(const json::Value& value) {
  static const json::RecordShape shape = strict("struct WindowReply");
  return detail::read_parsed<WindowReply>(value, shape, [](json::RecordReader& f, WindowReply& m) {
    detail::read_header(f, m.type, m.protocol_version);
    f.required_with("request_id", into(m.request_id));
    f.required_with("accept", into(m.accept));
  });
}

Read<ClipboardBridgeEvent> decode_clipboard_bridge_event(const json::Value& value) {
  static const json::RecordShape shape = strict("struct ClipboardBridgeEvent");
  return detail::read_parsed<ClipboardBridgeEvent>(
      value, shape, [](json::RecordReader& f, ClipboardBridgeEvent& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("service_connection_id", into(m.service_connection_id));
        f.required_with("communication_attempt_id", into(m.communication_attempt_id));
        f.required_with("channel", into(m.channel));
        f.required_with("event", into(m.event));
        f.required_with("payload_base64", into(m.payload_base64));
        f.required_with("value", into(m.value));
        f.required_with("fail_attempt", into(m.fail_attempt));
      });
}

}  // namespace pelm_rmm_proto::agent_link
