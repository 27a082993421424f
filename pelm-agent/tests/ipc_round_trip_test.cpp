// Both sides of the local link against each other: what one side writes,
// the other side reads back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/service_ipc/protocol/window.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/window.hpp"

namespace {

namespace json = pelm_base::json;
namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;
using pelm_base::secret::SecretString;

std::string_view view(const json::String& s) { return {s.data(), s.size()}; }

service::StartAttempt sample() {
  service::StartAttempt m;
  m.gateway_url = "https://gw.test/é";
  m.service_connection_id = "sc-1";
  m.communication_attempt_id = "att-1";
  m.input_authority_id = "ia-1";
  m.communication_channel_id = "ch-1";
  m.agent_instance_id = "inst-1";
  m.os_session_generation = "gen-1";
  m.agent_attach_ticket = SecretString("ticket\n\"1\"");
  m.granted_capabilities = {"video", "clipboard"};
  m.selected_codec = "av1_custom";
  m.clipboard_policy = service::proposed_clipboard_policy(m.granted_capabilities);
  m.backend_epoch = "ep-1";
  m.lease_generation = 18446744073709551615u;
  m.lease_remaining_ms = 60000;
  return m;
}

TEST(IpcRoundTrip, StartAttemptAndTheAgentsChecks) {
  service::StartAttempt m = sample();
  m.agent_turn_service.emplace();
  m.agent_turn_service->urls = {"turn:a", "turns:b"};
  m.agent_turn_service->username = "user";
  m.agent_turn_service->password = SecretString("relay-pass");
  m.agent_turn_service->credential = SecretString("relay-cred");
  m.agent_turn_service->expires_at = -42;
  m.quick_gate = true;

  auto r = agent::read_start_attempt(view(service::write_start_attempt(m)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->type, "start_attempt");
  EXPECT_EQ(r->protocol_version, 3u);
  EXPECT_EQ(r->gateway_url, m.gateway_url);
  EXPECT_EQ(r->input_authority_id, "ia-1");
  EXPECT_EQ(r->agent_attach_ticket.expose(), "ticket\n\"1\"");
  EXPECT_EQ(r->granted_capabilities, m.granted_capabilities);
  EXPECT_EQ(r->lease_generation, m.lease_generation);
  EXPECT_TRUE(r->quick_gate);
  ASSERT_TRUE(r->agent_turn_service.has_value());
  EXPECT_EQ(r->agent_turn_service->urls, m.agent_turn_service->urls);
  EXPECT_EQ(r->agent_turn_service->password.expose(), "relay-pass");
  EXPECT_EQ(r->agent_turn_service->credential->expose(), "relay-cred");
  EXPECT_EQ(r->agent_turn_service->expires_at, -42);

  const auto& p = r->clipboard_policy;
  EXPECT_EQ(p.version, m.clipboard_policy.version);
  EXPECT_EQ(p.enabled, m.clipboard_policy.enabled);
  EXPECT_EQ(p.direction, m.clipboard_policy.direction);
  EXPECT_EQ(p.formats, m.clipboard_policy.formats);
  EXPECT_EQ(p.max_image_bytes, m.clipboard_policy.max_image_bytes);
  EXPECT_EQ(p.initial_sync, m.clipboard_policy.initial_sync);
  EXPECT_EQ(agent::start_attempt_rejection(*r, "inst-1", "gen-1", "rc"), std::nullopt);
}

TEST(IpcRoundTrip, ServiceDefaultPolicyIsValidOnlyWithoutTheGrant) {
  service::StartAttempt m = sample();
  m.clipboard_policy = service::ClipboardPolicy{};
  auto granted = agent::read_start_attempt(view(service::write_start_attempt(m)));
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(agent::start_attempt_rejection(*granted, "inst-1", "gen-1", "rc"),
            "invalid_clipboard_policy");
  m.granted_capabilities = {"video"};
  auto plain = agent::read_start_attempt(view(service::write_start_attempt(m)));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->agent_turn_service.has_value());
  EXPECT_FALSE(plain->quick_gate);
  EXPECT_EQ(agent::start_attempt_rejection(*plain, "inst-1", "gen-1", "rc"), std::nullopt);
}

TEST(IpcRoundTrip, StopLeaseQuickGateResult) {
  auto stop =
      agent::read_stop_attempt(view(service::write_stop_attempt("att-1", "retarget_failed")));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->reason, "retarget_failed");
  EXPECT_TRUE(agent::stop_attempt_valid(*stop));

  auto lease =
      agent::read_lease_update(view(service::write_lease_update("att-1", "ep", 9, 600000)));
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(agent::lease_update_valid(*lease));
  EXPECT_EQ(agent::lease_extension(lease->lease_remaining_ms).count(), 300000);

  auto result = agent::read_quick_gate_result(
      view(service::write_quick_gate_result("att-1", service::QuickGateStatus::consent_denied)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "consent_denied");
  EXPECT_TRUE(agent::quick_gate_result_valid(*result));
}

json::Value parsed(const agent::Written& w) {
  EXPECT_TRUE(w.has_value());
  auto v = json::parse(view(*w));
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : json::Value();
}

TEST(IpcRoundTrip, AgentAndWindowRecordsReachTheServiceDecoders) {
  auto status = service::decode_attempt_status(parsed(agent::write_attempt_status(
      {.communication_attempt_id = "att-1", .status = "rejected", .reason = "duplicate_attempt"})));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason, "duplicate_attempt");

  auto gate = service::decode_quick_gate(parsed(agent::write_quick_gate(
      {.communication_attempt_id = "att-1", .kind = "auth", .password = SecretString("päss")})));
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(gate->password.expose(), "päss");

  auto perm = service::decode_permission_state(parsed(agent::write_permission_state(
      {.screen_recording = false, .accessibility = true, .restart_required = false})));
  ASSERT_TRUE(perm.has_value());
  EXPECT_TRUE(perm->accessibility);

  auto token = service::decode_register_in_token(parsed(agent::write_register_in_token(
      {.gateway_url = " ", .registration_token = SecretString("tok")})));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->gateway_url, " ");
  EXPECT_EQ(token->registration_token.expose(), "tok");
  EXPECT_TRUE(token->authorization.empty());
  auto moving = service::decode_register_in_token(parsed(
      agent::write_register_in_token({.gateway_url = "wss://g",
                                      .registration_token = SecretString("tok"),
                                      .authorization = SecretString(std::string(64, 'e'))})));
  ASSERT_TRUE(moving.has_value());
  EXPECT_EQ(moving->authorization.expose(), std::string(64, 'e'));

  EXPECT_TRUE(
      service::decode_get_register_id(parsed(agent::write_get_register_id({.gateway_url = "g"}))));
  auto unattended = service::decode_set_unattended(
      parsed(agent::write_set_unattended({.password = SecretString("password1"),
                                          .authorization = SecretString(std::string(64, 'f')),
                                          .elevated_pid = 0})));
  ASSERT_TRUE(unattended.has_value());
  EXPECT_EQ(unattended->authorization.expose(), std::string(64, 'f'));
  EXPECT_TRUE(service::decode_install(parsed(agent::write_install({}))));
  auto disconnect = service::decode_disconnect(
      parsed(agent::write_disconnect({.service_connection_id = "sc-1"})));
  ASSERT_TRUE(disconnect.has_value());
  EXPECT_EQ(disconnect->service_connection_id, "sc-1");
  auto reply = service::decode_window_reply(
      parsed(agent::write_window_reply({.type = "join_reply", .request_id = "r", .accept = true})));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, "join_reply");
  EXPECT_TRUE(reply->accept);
}

TEST(IpcRoundTrip, WindowRecordsReachTheWindowReaders) {
  service::DeviceState s;
  s.mode = "installed";
  s.computer_id = "987654321";
  s.online = true;
  s.registration_token_locked = true;
  s.connections = {service::device_state_connection("c-b", std::string(300, 'o'), "T"),
                   service::device_state_connection("c-a", "Al", "")};
  service::sort_device_state_connections(s.connections);
  auto frame = service::write_device_state(s);
  ASSERT_TRUE(frame.has_value());
  auto state = agent::read_device_state(view(*frame));
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_TRUE(state->registration_token_locked);
  ASSERT_EQ(state->connections.size(), 2u);
  EXPECT_EQ(state->connections[0], (agent::DeviceConnection{"c-a", "Al", ""}));
  EXPECT_EQ(state->connections[1].operator_name, std::string(256, 'o'));

  auto prompt_frame = service::write_window_prompt(service::PromptKind::join, "req-1", "Op", "Tn",
                                                   service::timeout_ms(1000, 0));
  ASSERT_TRUE(prompt_frame.has_value());
  auto prompt = agent::read_window_prompt(view(*prompt_frame));
  ASSERT_TRUE(prompt.has_value());
  EXPECT_TRUE(agent::window_prompt_accepted(*prompt));
  EXPECT_EQ(prompt->timeout_ms, 1000000u);
  EXPECT_EQ(agent::window_prompt_keep_ms(*prompt), 900000u);

  auto closed = agent::read_window_prompt_closed(
      view(*service::write_window_prompt_closed(service::PromptKind::consent, "req-1")));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->request_id, "req-1");

  auto unattended = agent::read_unattended_result(
      view(service::write_unattended_result(service::UnattendedStatus::not_authorized)));
  ASSERT_TRUE(unattended.has_value());
  EXPECT_EQ(unattended->status, "not_authorized");

  auto install = agent::read_install_result(
      view(service::write_install_result(service::InstallOutcome::unreachable)));
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->status, "failed");

  EXPECT_TRUE(agent::read_show_permissions(view(*service::write_show_permissions())));
  EXPECT_TRUE(agent::read_registration_accepted(view(*service::write_registration_accepted())));
  auto progress = agent::read_registration_progress(
      view(*service::write_registration_progress(service::RegistrationOperation::join)));
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->operation, "join");
  const std::string message = std::string(2047, 'm') + "\xc3\xa9";
  auto error = agent::read_registration_error(
      view(*service::write_registration_error("backend_unreachable", message)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "backend_unreachable");
  EXPECT_EQ(error->message, std::string(2047, 'm'));
}

}  // namespace
