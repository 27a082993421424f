#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"

namespace {

namespace json = pelm_base::json;
namespace protocol = pelm_service::protocol;
using pelm_base::secret::SecretString;

std::string str(const json::String& s) { return std::string(s.data(), s.size()); }

protocol::StartAttempt sample_attempt() {
  protocol::StartAttempt m;
  m.gateway_url = "https://gw.example.test";
  m.service_connection_id = "sc-1";
  m.communication_attempt_id = "att-1";
  m.input_authority_id = "";
  m.communication_channel_id = "ch-1";
  m.agent_instance_id = "inst-1";
  m.os_session_generation = "gen-1";
  m.agent_attach_ticket = SecretString("ticket-1");
  m.granted_capabilities = {"video", "input"};
  m.selected_codec = "av1_custom";
  m.backend_epoch = "ep-1";
  m.lease_generation = 7;
  m.lease_remaining_ms = 30000;
  return m;
}

constexpr std::string_view kPolicyDefault =
    R"({"version":1,"enabled":false,"direction":"disabled","formats":[],"files":false,)"
    R"("max_text_bytes":1048576,"max_image_bytes":8388608,"max_formats":16,)"
    R"("auto_sync":false,"initial_sync":"none"})";

std::vector<std::string> keys_of(const json::String& text) {
  auto v = json::parse(std::string_view(text.data(), text.size()));
  EXPECT_TRUE(v.has_value());
  std::vector<std::string> keys;
  if (v && v->is_object()) {
    for (const json::Member& m : *v->if_object()) keys.emplace_back(m.key.data(), m.key.size());
  }
  return keys;
}

TEST(StartAttemptWriter, SixteenKeysWithoutRelayAndGate) {
  const json::String out = protocol::write_start_attempt(sample_attempt());
  const std::string expected =
      R"({"type":"start_attempt","protocol_version":3,"gateway_url":"https://gw.example.test",)"
      R"("service_connection_id":"sc-1","communication_attempt_id":"att-1",)"
      R"("input_authority_id":"","communication_channel_id":"ch-1","agent_instance_id":"inst-1",)"
      R"("os_session_generation":"gen-1","agent_attach_ticket":"ticket-1",)"
      R"("granted_capabilities":["video","input"],"selected_codec":"av1_custom",)"
      R"("clipboard_policy":)" +
      std::string(kPolicyDefault) +
      R"(,"backend_epoch":"ep-1","lease_generation":7,"lease_remaining_ms":30000})";
  EXPECT_EQ(str(out), expected);
  const auto keys = keys_of(out);
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.back(), "lease_remaining_ms");
}

TEST(StartAttemptWriter, EighteenKeysWithRelayAndGate) {
  protocol::StartAttempt m = sample_attempt();
  m.granted_capabilities.clear();
  m.agent_turn_service.emplace();
  m.agent_turn_service->urls = {"turn:relay.test:3478", "turns:relay.test:5349"};
  m.agent_turn_service->username = "u";
  m.agent_turn_service->password = SecretString("p\"w");
  m.agent_turn_service->expires_at = -5;
  m.quick_gate = true;
  const json::String out = protocol::write_start_attempt(m);
  const std::string_view text(out.data(), out.size());
  EXPECT_NE(text.find(R"("granted_capabilities":[],)"), std::string_view::npos);
  EXPECT_TRUE(text.ends_with(
      R"("lease_remaining_ms":30000,"agent_turn_service":{"urls":["turn:relay.test:3478",)"
      R"("turns:relay.test:5349"],"username":"u","password":"p\"w","credential":null,)"
      R"("expires_at":-5},"quick_gate":true})"));
  const auto keys = keys_of(out);
  ASSERT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys[16], "agent_turn_service");
  EXPECT_EQ(keys[17], "quick_gate");
}

TEST(StartAttemptWriter, SeventeenKeysWithACredentialAndNoGate) {
  protocol::StartAttempt m = sample_attempt();
  m.agent_turn_service.emplace();
  m.agent_turn_service->credential = SecretString("cred");
  m.agent_turn_service->expires_at = 1700000000;
  const json::String out = protocol::write_start_attempt(m);
  EXPECT_TRUE(std::string_view(out.data(), out.size())
                  .ends_with(R"("agent_turn_service":{"urls":[],"username":"","password":"",)"
                             R"("credential":"cred","expires_at":1700000000}})"));
  EXPECT_EQ(keys_of(out).size(), 17u);
}

TEST(StartAttemptWriter, EscapesTextsAndReplacesIllFormedUtf8) {
  protocol::StartAttempt m = sample_attempt();
  m.gateway_url = "a\x01\n\\\xc3\xa9";
  m.selected_codec = "bad\xff";
  const json::String out = protocol::write_start_attempt(m);
  const std::string_view text(out.data(), out.size());
  EXPECT_NE(text.find(R"("gateway_url":"a\u0001\n\\)"
                      "\xc3\xa9\""),
            std::string_view::npos);
  EXPECT_NE(text.find("\"selected_codec\":\"bad\xef\xbf\xbd\""), std::string_view::npos);
  EXPECT_TRUE(json::parse(text).has_value());
}

TEST(AttemptControlWriters, StopLeaseAndQuickGateResult) {
  EXPECT_EQ(str(protocol::write_stop_attempt("att-1", "backend_closed")),
            R"({"type":"stop_attempt","protocol_version":3,"communication_attempt_id":"att-1",)"
            R"("reason":"backend_closed"})");
  EXPECT_EQ(str(protocol::write_lease_update("att-1", "ep-2", 18446744073709551615u, 0)),
            R"({"type":"lease_update","protocol_version":3,"communication_attempt_id":"att-1",)"
            R"("backend_epoch":"ep-2","lease_generation":18446744073709551615,)"
            R"("lease_remaining_ms":0})");
  EXPECT_EQ(
      str(protocol::write_quick_gate_result("att-1", protocol::QuickGateStatus::password_required)),
      R"({"type":"quick_gate_result","protocol_version":3,"communication_attempt_id":"att-1",)"
      R"("status":"password_required"})");
}

TEST(AttemptControlWriters, QuickGateStatusTexts) {
  using S = protocol::QuickGateStatus;
  const std::pair<S, std::string_view> rows[] = {
      {S::ok, "ok"},
      {S::password_required, "password_required"},
      {S::consent_unavailable, "consent_unavailable"},
      {S::consent_denied, "consent_denied"},
      {S::unattended_denied, "unattended_denied"},
      {S::unattended_throttled, "unattended_throttled"},
      {S::backend_unavailable, "backend_unavailable"},
  };
  for (const auto& [status, text] : rows) EXPECT_EQ(protocol::to_string(status), text);
}

TEST(GrantedCapabilitiesFragment, CommaOnlyAfterAnEarlierKey) {
  json::String out;
  {
    protocol::ObjectWriter o(out);
    protocol::write_granted_capabilities(o, {});
    o.close();
  }
  EXPECT_EQ(str(out), R"({"granted_capabilities":[]})");

  out.clear();
  {
    protocol::ObjectWriter o(out);
    o.text("selected_codec", "av1_custom");
    const std::vector<std::string> caps = {"clipboard", "video"};
    protocol::write_granted_capabilities(o, caps);
    protocol::write_clipboard_policy(o, protocol::ClipboardPolicy{});
    o.close();
  }
  EXPECT_EQ(str(out), R"({"selected_codec":"av1_custom","granted_capabilities":["clipboard",)"
                      R"("video"],"clipboard_policy":)" +
                          std::string(kPolicyDefault) + "}");
}

}  // namespace
