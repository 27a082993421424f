#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"

namespace {

namespace json = pelm_base::json;
namespace protocol = pelm_service::protocol;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The decoding error of `text` with `decoder`, or "" when it decodes.
template <class D>
std::string error_of(D decoder, std::string_view text) {
  auto r = decoder(parsed(text));
  return r ? std::string() : r.error().to_string();
}

struct Row {
  std::string_view text;
  std::string_view error;  // empty: decodes
};

template <class D>
void check_rows(D decoder, std::initializer_list<Row> rows) {
  for (const Row& row : rows) EXPECT_EQ(error_of(decoder, row.text), row.error) << row.text;
}

TEST(AgentMessageDecoders, AttemptStatusSkipsUnknownKeysAndTakesNullReason) {
  check_rows(
      protocol::decode_attempt_status,
      {
          {R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"a",)"
           R"("status":"closed","reason":"x","extra":[1,{"b":2}]})",
           ""},
          {R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"a",)"
           R"("status":null})",
           "invalid type: null, expected a string in `status`"},
          {R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"a"})",
           "missing field `status`"},
          {R"({"type":"attempt_status","type":"attempt_status","protocol_version":3,)"
           R"("communication_attempt_id":"a","status":"ok"})",
           "duplicate field `type`"},
          {R"(["attempt_status",3,"a"])",
           "invalid length 3, expected struct AttemptStatus with 5 elements"},
          {R"(["attempt_status",3,"a","ok",null,6])",
           "invalid length 6, expected fewer elements in array"},
      });
  auto none = protocol::decode_attempt_status(
      parsed(R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"a",)"
             R"("status":"error","reason":null})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->reason.has_value());
  auto array = protocol::decode_attempt_status(parsed(R"(["attempt_status",3,"a","rejected"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->status, "rejected");
  EXPECT_FALSE(array->reason.has_value());
}

TEST(AgentMessageDecoders, StrictRecordsRefuseUnknownKeys) {
  EXPECT_EQ(error_of(protocol::decode_disconnect,
                     R"({"type":"disconnect","protocol_version":3,"service_connection_id":"c",)"
                     R"("why":"x"})"),
            "unknown field `why`, expected one of `type`, `protocol_version`, "
            "`service_connection_id`");
  EXPECT_EQ(error_of(protocol::decode_install, R"({"type":"install","protocol_version":3,"x":1})"),
            "unknown field `x`, expected `type` or `protocol_version`");
  EXPECT_EQ(error_of(protocol::decode_permission_state,
                     R"({"type":"permission_state","protocol_version":3,"screen_recording":true,)"
                     R"("accessibility":false,"restart_required":false,"extra":null})"),
            "unknown field `extra`, expected one of `type`, `protocol_version`, "
            "`screen_recording`, `accessibility`, `restart_required`");
}

TEST(AgentMessageDecoders, ArrayForms) {
  EXPECT_EQ(error_of(protocol::decode_install, R"(["install",3])"), "");
  EXPECT_EQ(error_of(protocol::decode_install, R"(["install"])"),
            "invalid length 1, expected struct Install with 2 elements");
  EXPECT_EQ(error_of(protocol::decode_install, R"(["install",3,4])"),
            "invalid length 3, expected fewer elements in array");

  auto unattended = protocol::decode_set_unattended(parsed(R"(["set_unattended",3])"));
  ASSERT_TRUE(unattended.has_value());
  EXPECT_TRUE(unattended->password.empty());
  EXPECT_TRUE(unattended->authorization.empty());
  EXPECT_EQ(unattended->elevated_pid, 0u);

  auto gate = protocol::decode_quick_gate(parsed(R"(["quick_gate",3,"att","consent"])"));
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(gate->kind, "consent");
  EXPECT_TRUE(gate->password.empty());

  EXPECT_EQ(error_of(protocol::decode_quick_gate, R"(["quick_gate",3,"att"])"),
            "invalid length 3, expected struct QuickGate with 5 elements");
  EXPECT_EQ(error_of(protocol::decode_window_reply, R"(["consent_reply",3,"r"])"),
            "invalid length 3, expected struct WindowReply with 4 elements");
  EXPECT_EQ(error_of(protocol::decode_clipboard_bridge_event,
                     R"(["clipboard_bridge_event",3,"s","a","clipboard","open",""])"),
            "invalid length 7, expected struct ClipboardBridgeEvent with 9 elements");
  EXPECT_EQ(error_of(protocol::decode_get_register_id, R"(["get_register_id",3])"),
            "invalid length 2, expected struct GetRegisterId with 3 elements");
  EXPECT_EQ(error_of(protocol::decode_register_in_token, R"(["register_in_token",3])"),
            "invalid length 2, expected struct RegisterInToken with 5 elements");
  EXPECT_EQ(error_of(protocol::decode_permission_state, R"(["permission_state",3,true,true])"),
            "invalid length 4, expected struct PermissionState with 5 elements");
  EXPECT_EQ(error_of(protocol::decode_disconnect, R"(["disconnect",3])"),
            "invalid length 2, expected struct Disconnect with 3 elements");
  EXPECT_EQ(error_of(protocol::decode_disconnect, R"("disconnect")"),
            "invalid type: string, expected struct Disconnect");
}

TEST(AgentMessageDecoders, ProtocolVersionIsAStrictU32) {
  check_rows(protocol::decode_install,
             {
                 {R"({"type":"install","protocol_version":4})", ""},
                 {R"({"type":"install","protocol_version":3.0})",
                  "invalid type: floating point, expected u32 in `protocol_version`"},
                 {R"({"type":"install","protocol_version":-3})",
                  "invalid value: negative integer, expected u32 in `protocol_version`"},
                 {R"({"type":"install","protocol_version":4294967296})",
                  "invalid value: integer out of range, expected u32 in `protocol_version`"},
                 {R"({"type":"install","protocol_version":"3"})",
                  "invalid type: string, expected u32 in `protocol_version`"},
                 {R"({"type":"install"})", "missing field `protocol_version`"},
             });
  auto four = protocol::decode_install(parsed(R"({"protocol_version":4,"type":"install"})"));
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->protocol_version, 4u);
}

TEST(AgentMessageDecoders, FieldTypesAndDefaults) {
  check_rows(
      protocol::decode_window_reply,
      {
          {R"({"type":"join_reply","protocol_version":3,"request_id":"r","accept":true})", ""},
          {R"({"type":"consent_reply","protocol_version":3,"request_id":"r",)"
           R"("accept":"true"})",
           "invalid type: string, expected a boolean in `accept`"},
      });
  check_rows(protocol::decode_register_in_token,
             {
                 {R"({"type":"register_in_token","protocol_version":3,"gateway_url":""})", ""},
                 {R"({"type":"register_in_token","protocol_version":3,"gateway_url":"",)"
                  R"("registration_token":null})",
                  "invalid type: null, expected a string in `registration_token`"},
             });
  check_rows(protocol::decode_clipboard_bridge_event,
             {
                 {R"({"type":"clipboard_bridge_event","protocol_version":3,)"
                  R"("service_connection_id":"s","communication_attempt_id":"a","channel":"file",)"
                  R"("event":"buffered_amount","payload_base64":"","value":18446744073709551615,)"
                  R"("fail_attempt":false})",
                  ""},
                 {R"({"type":"clipboard_bridge_event","protocol_version":3,)"
                  R"("service_connection_id":"s","communication_attempt_id":"a","channel":"file",)"
                  R"("event":"buffered_amount","payload_base64":"","value":-1,)"
                  R"("fail_attempt":false})",
                  "invalid value: negative integer, expected u64 in `value`"},
             });
  auto token = protocol::decode_register_in_token(
      parsed(R"({"type":"register_in_token","protocol_version":3,"gateway_url":"g"})"));
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->registration_token.empty());
}

TEST(AgentMessageDecoders, ErrorsNeverRepeatAValue) {
  // Secrets in the wrong place or of the wrong type: the error names the
  // field and the kinds, not the text.
  const std::string_view inputs[] = {
      R"({"type":"set_unattended","protocol_version":3,"password":"hunter2-secret",)"
      R"("elevated_pid":"hunter2-secret"})",
      R"({"type":"set_unattended","protocol_version":"hunter2-secret"})",
      R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":"a",)"
      R"("kind":"auth","password":123456789})",
      R"({"type":"register_in_token","protocol_version":3,"gateway_url":"g",)"
      R"("registration_token":["hunter2-secret"]})",
  };
  for (std::string_view text : inputs) {
    auto value = parsed(text);
    std::string errors;
    if (auto r = protocol::decode_set_unattended(value); !r) errors += r.error().to_string();
    if (auto r = protocol::decode_quick_gate(value); !r) errors += r.error().to_string();
    if (auto r = protocol::decode_register_in_token(value); !r) errors += r.error().to_string();
    EXPECT_FALSE(errors.empty()) << text;
    EXPECT_EQ(errors.find("hunter2-secret\""), std::string::npos) << errors;
    EXPECT_EQ(errors.find("\"hunter2"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("123456789"), std::string::npos) << errors;
  }
}

TEST(AgentMessageDecoders, FullRecordsKeepEveryField) {
  auto gate = protocol::decode_quick_gate(
      parsed(R"({"password":"pw","kind":"auth","communication_attempt_id":"att",)"
             R"("protocol_version":3,"type":"quick_gate"})"));
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(gate->type, "quick_gate");
  EXPECT_EQ(gate->communication_attempt_id, "att");
  EXPECT_EQ(gate->password.expose(), "pw");

  auto unattended = protocol::decode_set_unattended(
      parsed(R"({"type":"set_unattended","protocol_version":3,"password":"pw",)"
             R"("authorization":"00ff","elevated_pid":4294967295})"));
  ASSERT_TRUE(unattended.has_value());
  EXPECT_EQ(unattended->authorization.expose(), "00ff");
  EXPECT_EQ(unattended->elevated_pid, 4294967295u);

  auto state =
      protocol::decode_permission_state(parsed(R"(["permission_state",3,true,false,true])"));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->screen_recording);
  EXPECT_FALSE(state->accessibility);
  EXPECT_TRUE(state->restart_required);
}

}  // namespace
