#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"

namespace {

namespace protocol = pelm_agent::service_ipc::protocol;

constexpr std::string_view kValidPolicy =
    R"({"version":1,"enabled":false,"direction":"disabled","formats":[],"files":false,)"
    R"("max_text_bytes":1048576,"max_image_bytes":8388608,"max_formats":16,)"
    R"("auto_sync":false,"initial_sync":"none"})";

// A start_attempt with every required key; `extra` goes before the end.
std::string start(std::string_view extra = "", std::string_view policy = kValidPolicy) {
  std::string s = R"({"type":"start_attempt","protocol_version":3,"gateway_url":"https://gw.test",)"
                  R"("service_connection_id":"sc-1","communication_attempt_id":"att-1",)"
                  R"("communication_channel_id":"ch-1","agent_instance_id":"inst-1",)"
                  R"("os_session_generation":"gen-1","agent_attach_ticket":"TICKET-SECRET",)"
                  R"("backend_epoch":"ep-1","lease_generation":1,"lease_remaining_ms":3600000)";
  if (!policy.empty()) s += R"(,"clipboard_policy":)" + std::string(policy);
  s += extra;
  s += "}";
  return s;
}

std::string error_of(std::string_view text) {
  auto r = protocol::read_start_attempt(text);
  return r ? std::string() : r.error().to_string();
}

TEST(StartAttemptReader, ReadsEveryKeyAndDefaults) {
  auto m = protocol::read_start_attempt(start());
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->gateway_url, "https://gw.test");
  EXPECT_EQ(m->agent_attach_ticket.expose(), "TICKET-SECRET");
  EXPECT_EQ(m->input_authority_id, "");
  EXPECT_TRUE(m->granted_capabilities.empty());
  EXPECT_EQ(m->selected_codec, "");
  EXPECT_EQ(m->clipboard_policy.version, 1u);
  EXPECT_EQ(m->lease_remaining_ms, 3600000u);
  EXPECT_FALSE(m->agent_turn_service.has_value());
  EXPECT_FALSE(m->quick_gate);

  auto full = protocol::read_start_attempt(
      start(R"(,"input_authority_id":"ia","granted_capabilities":["video","clipboard"],)"
            R"("selected_codec":"h264","quick_gate":true,"future_key":{"x":[null]},)"
            R"("agent_turn_service":{"urls":["turn:a"],"username":"u","password":"pw",)"
            R"("credential":"c","expires_at":-9223372036854775808})"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->input_authority_id, "ia");
  EXPECT_EQ(full->granted_capabilities, (std::vector<std::string>{"video", "clipboard"}));
  EXPECT_TRUE(full->quick_gate);
  ASSERT_TRUE(full->agent_turn_service.has_value());
  EXPECT_EQ(full->agent_turn_service->urls, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(full->agent_turn_service->password.expose(), "pw");
  ASSERT_TRUE(full->agent_turn_service->credential.has_value());
  EXPECT_EQ(full->agent_turn_service->credential->expose(), "c");
  EXPECT_EQ(full->agent_turn_service->expires_at, INT64_MIN);
}

TEST(StartAttemptReader, RelayObjectNullEmptyAndArray) {
  auto null_relay = protocol::read_start_attempt(start(R"(,"agent_turn_service":null)"));
  ASSERT_TRUE(null_relay.has_value());
  EXPECT_FALSE(null_relay->agent_turn_service.has_value());

  auto empty_relay = protocol::read_start_attempt(start(R"(,"agent_turn_service":{})"));
  ASSERT_TRUE(empty_relay.has_value());
  ASSERT_TRUE(empty_relay->agent_turn_service.has_value());
  const protocol::TurnCredentials& t = *empty_relay->agent_turn_service;
  EXPECT_TRUE(t.urls.empty());
  EXPECT_EQ(t.username, "");
  EXPECT_TRUE(t.password.empty());
  EXPECT_FALSE(t.credential.has_value());
  EXPECT_EQ(t.expires_at, 0);

  auto array_relay =
      protocol::read_start_attempt(start(R"(,"agent_turn_service":[["turn:x"],"u","p",null,5])"));
  ASSERT_TRUE(array_relay.has_value());
  EXPECT_EQ(array_relay->agent_turn_service->username, "u");
  EXPECT_EQ(array_relay->agent_turn_service->expires_at, 5);
}

TEST(StartAttemptReader, ArrayFormPutsTheGatewayTenth) {
  const std::string array =
      R"(["start_attempt",3,"sc-1","att-1","","ch-1","inst-1","gen-1","ticket",)"
      R"("https://gw.test",["video"],"av1_custom",)" +
      std::string(kValidPolicy) + R"(,"ep-1",2,1000])";
  auto m = protocol::read_start_attempt(array);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->gateway_url, "https://gw.test");
  EXPECT_EQ(m->service_connection_id, "sc-1");
  EXPECT_EQ(m->agent_attach_ticket.expose(), "ticket");
  EXPECT_EQ(m->lease_remaining_ms, 1000u);
  EXPECT_FALSE(m->agent_turn_service.has_value());

  EXPECT_EQ(error_of(R"(["start_attempt",3,"sc-1"])"),
            "invalid length 3, expected struct StartAttempt with 18 elements");
}

TEST(StartAttemptReader, Refusals) {
  struct Row {
    std::string text;
    std::string_view error;
  };
  const Row rows[] = {
      {start() + " x", "trailing characters at line 1 column "},
      {start(R"(,"gateway_url":"again")"), "duplicate field `gateway_url`"},
      {R"({"type":"start_attempt","protocol_version":3})", "missing field `service_connection_id`"},
      {start(R"(,"lease_generation":-1)"), "duplicate field `lease_generation`"},
      {start(R"(,"quick_gate":null)"), "invalid type: null, expected a boolean in `quick_gate`"},
      {start(R"(,"granted_capabilities":["video",1])"),
       "invalid type: integer, expected a string in `granted_capabilities[1]`"},
      {start(R"(,"agent_turn_service":{"urls":"turn:x"})"),
       "invalid type: string, expected a sequence of strings in `agent_turn_service.urls`"},
      {start(R"(,"agent_turn_service":{"expires_at":9223372036854775808})"),
       "invalid value: integer out of range, expected i64 in `agent_turn_service.expires_at`"},
      {start(R"(,"agent_turn_service":"PASSWORD-SECRET")"),
       "invalid type: string, expected struct TurnCredentials in `agent_turn_service`"},
      {start("", R"({"max_formats":1.5})"),
       "invalid type: floating point, expected u32 in `clipboard_policy.max_formats`"},
      {start("", R"({"version":1,"version":1})"),
       "duplicate field `version` in `clipboard_policy`"},
      {start("", "null"),
       "invalid type: null, expected struct ClipboardPolicy in `clipboard_policy`"},
      {"[]", "invalid length 0, expected struct StartAttempt with 18 elements"},
      {"\"start_attempt\"", "invalid type: string, expected struct StartAttempt"},
  };
  for (const Row& row : rows) {
    const std::string e = error_of(row.text);
    EXPECT_TRUE(e.starts_with(row.error)) << row.text << "\n  got: " << e;
  }
  // A lease generation that is negative, on its own.
  std::string negative = start();
  negative.replace(negative.find("\"lease_generation\":1"), 20, "\"lease_generation\":-1");
  EXPECT_EQ(error_of(negative),
            "invalid value: negative integer, expected u64 in `lease_generation`");
}

TEST(StartAttemptReader, ErrorsNeverRepeatTheTicketOrPassword) {
  const std::string inputs[] = {
      start(R"(,"agent_turn_service":{"password":["PASSWORD-SECRET"],"username":5})"),
      start(R"(,"selected_codec":{"k":"PASSWORD-SECRET"},"quick_gate":"PASSWORD-SECRET")"),
      std::string(R"({"agent_attach_ticket":"TICKET-SECRET","type":"start_attempt",)"
                  R"("protocol_version":"TICKET-SECRET"})"),
      std::string(R"({"agent_attach_ticket":TICKET-SECRET})"),
  };
  for (const std::string& text : inputs) {
    const std::string e = error_of(text);
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    EXPECT_EQ(e.find("`T`"), std::string::npos) << e;
  }
}

TEST(StartAttemptChecks, IdentityTest) {
  auto base = protocol::read_start_attempt(start());
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(protocol::start_attempt_identity_valid(*base, "inst-1", "gen-1"));
  EXPECT_FALSE(protocol::start_attempt_identity_valid(*base, "inst-2", "gen-1"));
  EXPECT_FALSE(protocol::start_attempt_identity_valid(*base, "inst-1", "gen-1 "));

  using Edit = void (*)(protocol::StartAttempt&);
  const Edit spoilers[] = {
      [](protocol::StartAttempt& m) { m.type = "stop_attempt"; },
      [](protocol::StartAttempt& m) { m.protocol_version = 4; },
      [](protocol::StartAttempt& m) { m.service_connection_id = "sc 1"; },
      [](protocol::StartAttempt& m) { m.communication_attempt_id = std::string(129, 'a'); },
      [](protocol::StartAttempt& m) { m.communication_attempt_id = ""; },
      [](protocol::StartAttempt& m) { m.communication_channel_id = ""; },
      [](protocol::StartAttempt& m) { m.agent_attach_ticket.clear(); },
      [](protocol::StartAttempt& m) { m.gateway_url = ""; },
      [](protocol::StartAttempt& m) { m.backend_epoch = ""; },
      [](protocol::StartAttempt& m) { m.lease_generation = 0; },
      [](protocol::StartAttempt& m) { m.lease_remaining_ms = 0; },
  };
  for (std::size_t i = 0; i < std::size(spoilers); ++i) {
    auto m = protocol::read_start_attempt(start());
    spoilers[i](*m);
    EXPECT_FALSE(protocol::start_attempt_identity_valid(*m, "inst-1", "gen-1")) << i;
    EXPECT_EQ(protocol::start_attempt_rejection(*m, "inst-1", "gen-1", "rc"),
              "agent_identity_or_role_mismatch")
        << i;
  }
}

TEST(StartAttemptChecks, RejectionReasons) {
  auto ok = protocol::read_start_attempt(start());
  EXPECT_EQ(protocol::start_attempt_rejection(*ok, "inst-1", "gen-1", "rc"), std::nullopt);
  EXPECT_EQ(protocol::start_attempt_rejection(*ok, "inst-1", "gen-1", "clipboard"),
            "agent_identity_or_role_mismatch");

  // No policy at all: the all-zero policy is refused.
  auto no_policy = protocol::read_start_attempt(start("", ""));
  ASSERT_TRUE(no_policy.has_value());
  EXPECT_EQ(protocol::start_attempt_rejection(*no_policy, "inst-1", "gen-1", "rc"),
            "invalid_clipboard_policy");
  // Both tests fail: the policy's reason wins.
  EXPECT_EQ(protocol::start_attempt_rejection(*no_policy, "other", "gen-1", "launcher"),
            "invalid_clipboard_policy");
  // The grant without an enabled policy.
  auto granted = protocol::read_start_attempt(start(R"(,"granted_capabilities":["clipboard"])"));
  EXPECT_EQ(protocol::start_attempt_rejection(*granted, "inst-1", "gen-1", "rc"),
            "invalid_clipboard_policy");
}

TEST(AttemptControlReaders, StopLeaseAndQuickGateResult) {
  auto stop = protocol::read_stop_attempt(
      R"({"type":"stop_attempt","protocol_version":3,"communication_attempt_id":"a"})");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->reason, "");
  EXPECT_TRUE(protocol::stop_attempt_valid(*stop));
  stop->communication_attempt_id = "a b";
  EXPECT_FALSE(protocol::stop_attempt_valid(*stop));
  EXPECT_FALSE(protocol::read_stop_attempt(R"({"type":"stop_attempt","protocol_version":3})"));

  auto lease = protocol::read_lease_update(
      R"({"type":"lease_update","protocol_version":3,"communication_attempt_id":"a",)"
      R"("backend_epoch":"e","lease_generation":2,"lease_remaining_ms":600000,"x":1})");
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(protocol::lease_update_valid(*lease));
  lease->lease_generation = 0;
  EXPECT_FALSE(protocol::lease_update_valid(*lease));
  auto missing = protocol::read_lease_update(
      R"({"type":"lease_update","protocol_version":3,"communication_attempt_id":"a",)"
      R"("backend_epoch":"e","lease_generation":2})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing field `lease_remaining_ms`");

  auto result =
      protocol::read_quick_gate_result(R"(["quick_gate_result",3,"a","password_required"])");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(protocol::quick_gate_result_valid(*result));
  result->status = std::string(128, 's');
  EXPECT_TRUE(protocol::quick_gate_result_valid(*result));
  result->status = std::string(129, 's');
  EXPECT_FALSE(protocol::quick_gate_result_valid(*result));
  result->status = "";
  EXPECT_FALSE(protocol::quick_gate_result_valid(*result));
  result->status = "not checked \xc3\xa9";
  EXPECT_TRUE(protocol::quick_gate_result_valid(*result));
  result->protocol_version = 2;
  EXPECT_FALSE(protocol::quick_gate_result_valid(*result));
}

TEST(LeaseExtension, AtMostFiveMinutes) {
  EXPECT_EQ(protocol::lease_extension(3600000), std::chrono::milliseconds(300000));
  EXPECT_EQ(protocol::lease_extension(600000), std::chrono::milliseconds(300000));
  EXPECT_EQ(protocol::lease_extension(299999), std::chrono::milliseconds(299999));
  EXPECT_EQ(protocol::lease_extension(~0ull), std::chrono::milliseconds(300000));
}

}  // namespace
