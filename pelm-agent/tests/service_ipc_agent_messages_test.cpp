#include <gtest/gtest.h>

#include <string>

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"

namespace {

namespace protocol = pelm_agent::service_ipc::protocol;
using pelm_base::secret::SecretString;

template <class W>
std::string text(const W& written) {
  EXPECT_TRUE(written.has_value());
  return written ? std::string(written->data(), written->size()) : std::string();
}

TEST(AgentWriters, GoldenBytes) {
  EXPECT_EQ(text(protocol::write_attempt_status(
                {.communication_attempt_id = "att-1", .status = "accepted", .reason = ""})),
            R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"att-1",)"
            R"("status":"accepted","reason":""})");
  EXPECT_EQ(text(protocol::write_permission_state(
                {.screen_recording = true, .accessibility = false, .restart_required = true})),
            R"({"type":"permission_state","protocol_version":3,"screen_recording":true,)"
            R"("accessibility":false,"restart_required":true})");
  EXPECT_EQ(text(protocol::write_register_in_token(
                {.gateway_url = "", .registration_token = SecretString("tok\"en")})),
            R"({"type":"register_in_token","protocol_version":3,"gateway_url":"",)"
            R"("registration_token":"tok\"en"})");
  EXPECT_EQ(
      text(protocol::write_quick_gate(
          {.communication_attempt_id = "att-1", .kind = "auth", .password = SecretString("pw")})),
      R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":"att-1",)"
      R"("kind":"auth","password":"pw"})");
  EXPECT_EQ(text(protocol::write_get_register_id({.gateway_url = "https://g"})),
            R"({"type":"get_register_id","protocol_version":3,"gateway_url":"https://g"})");
  EXPECT_EQ(
      text(protocol::write_set_unattended({.password = SecretString("password1"),
                                           .authorization = SecretString(std::string(64, 'a')),
                                           .elevated_pid = 0})),
      R"({"type":"set_unattended","protocol_version":3,"password":"password1",)"
      R"("authorization":")" +
          std::string(64, 'a') + R"(","elevated_pid":0})");
  EXPECT_EQ(text(protocol::write_install({})), R"({"type":"install","protocol_version":3})");
  EXPECT_EQ(text(protocol::write_disconnect({.service_connection_id = "sc-9"})),
            R"({"type":"disconnect","protocol_version":3,"service_connection_id":"sc-9"})");
  EXPECT_EQ(text(protocol::write_window_reply(
                {.type = "consent_reply", .request_id = "r-1", .accept = true})),
            R"({"type":"consent_reply","protocol_version":3,"request_id":"r-1","accept":true})");
  EXPECT_EQ(text(protocol::write_window_reply(
                {.type = "join_reply", .request_id = "r-2", .accept = false})),
            R"({"type":"join_reply","protocol_version":3,"request_id":"r-2","accept":false})");
}

TEST(AgentWriters, ProtocolVersionComesFromTheCaller) {
  EXPECT_EQ(text(protocol::write_install({.protocol_version = 7})),
            R"({"type":"install","protocol_version":7})");
}

TEST(AgentWriters, IllFormedUtf8IsAnError) {
  auto r = protocol::write_attempt_status(
      {.communication_attempt_id = "att", .status = "closed", .reason = "bad\xc3"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid UTF-8 in string");
  EXPECT_FALSE(protocol::write_register_in_token(
                   {.gateway_url = "", .registration_token = SecretString("\xff")})
                   .has_value());
}

}  // namespace
