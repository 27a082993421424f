// The records of the service's link with its agents and windows, end to end
// through their one definition: what one end writes, the other end reads back
// equal, record by record; and where the two ends hold a record to different
// rules, the same text through both.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-rmm-proto/src/agent_link/agent_messages.hpp"
#include "pelm-rmm-proto/src/agent_link/attempt.hpp"
#include "pelm-rmm-proto/src/agent_link/clipboard_policy.hpp"
#include "pelm-rmm-proto/src/agent_link/hello.hpp"
#include "pelm-rmm-proto/src/agent_link/identifier.hpp"
#include "pelm-rmm-proto/src/agent_link/window.hpp"

namespace {

namespace json = pelm_base::json;
namespace link = pelm_rmm_proto::agent_link;
using pelm_base::secret::SecretString;

std::string text(const json::String& s) { return std::string(s.data(), s.size()); }

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error().to_string();
}

// Every field of a record as text, for comparing records that hold secrets
// (which have no equality of their own) field by field.
using Fields = std::vector<std::string>;
std::string n(std::uint64_t v) { return std::to_string(v); }
std::string n(std::int64_t v) { return std::to_string(v); }
std::string n(bool v) { return v ? "true" : "false"; }
std::string n(const SecretString& v) { return std::string(v.expose()); }
std::string n(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& e : v) out += "[" + e + "]";
  return out;
}

Fields fields(const link::ClipboardPolicy& p) {
  return {n(std::uint64_t{p.version}),
          n(p.enabled),
          p.direction,
          n(p.formats),
          n(p.files),
          n(p.max_text_bytes),
          n(p.max_image_bytes),
          n(std::uint64_t{p.max_formats}),
          n(p.auto_sync),
          p.initial_sync};
}
Fields fields(const link::StartAttempt& m) {
  Fields f = {m.type,
              n(std::uint64_t{m.protocol_version}),
              m.service_connection_id,
              m.communication_attempt_id,
              m.input_authority_id,
              m.communication_channel_id,
              m.agent_instance_id,
              m.os_session_generation,
              n(m.agent_attach_ticket),
              m.gateway_url,
              n(m.granted_capabilities),
              m.selected_codec,
              m.backend_epoch,
              n(m.lease_generation),
              n(m.lease_remaining_ms),
              n(m.quick_gate),
              n(m.agent_turn_service.has_value())};
  const Fields policy = fields(m.clipboard_policy);
  f.insert(f.end(), policy.begin(), policy.end());
  if (const auto& t = m.agent_turn_service) {
    f.insert(f.end(), {n(t->urls), t->username, n(t->password), n(t->credential.has_value()),
                       t->credential ? n(*t->credential) : "", n(t->expires_at)});
  }
  return f;
}
Fields fields(const link::AttemptStatus& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), m.communication_attempt_id, m.status,
          m.reason.value_or("")};
}
Fields fields(const link::QuickGate& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), m.communication_attempt_id, m.kind,
          n(m.password)};
}
Fields fields(const link::PermissionState& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), n(m.screen_recording), n(m.accessibility),
          n(m.restart_required)};
}
Fields fields(const link::RegisterInToken& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), m.gateway_url, n(m.registration_token),
          n(m.authorization)};
}
Fields fields(const link::GetRegisterId& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), m.gateway_url};
}
Fields fields(const link::SetUnattended& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), n(m.password), n(m.authorization),
          n(std::uint64_t{m.elevated_pid})};
}
Fields fields(const link::Install& m) { return {m.type, n(std::uint64_t{m.protocol_version})}; }
Fields fields(const link::Disconnect& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), m.service_connection_id};
}
Fields fields(const link::WindowReply& m) {
  return {m.type, n(std::uint64_t{m.protocol_version}), m.request_id, n(m.accept)};
}

const std::vector<std::string> kClipboardGrant = {"video", "clipboard"};

link::StartAttempt plain_attempt() {
  link::StartAttempt m;
  m.gateway_url = "https://gw.test/é";
  m.service_connection_id = "sc-1";
  m.communication_attempt_id = "att-1";
  m.communication_channel_id = "ch-1";
  m.agent_instance_id = "inst-1";
  m.os_session_generation = "gen-1";
  m.agent_attach_ticket = SecretString("ticket\n\"1\"");
  m.selected_codec = "av1_custom";
  m.backend_epoch = "ep-1";
  m.lease_generation = 1;
  m.lease_remaining_ms = 60000;
  return m;
}

link::ClipboardPolicy enabled_policy() {
  link::ClipboardPolicy p;
  p.enabled = true;
  p.direction = "client_to_agent";
  p.formats = {"text/rtf", "image/png"};
  p.max_text_bytes = 16777216;
  p.max_image_bytes = 1;
  p.max_formats = 2;
  return p;
}

// Each row is one start_attempt the service writes; the agent must read back
// every value.
TEST(AttemptRecords, WhatTheServiceWritesTheAgentReadsBackEqual) {
  struct Row {
    std::string_view name;
    std::function<void(link::StartAttempt&)> edit;
  };
  const Row rows[] = {
      {"sixteen keys", [](link::StartAttempt&) {}},
      {"relay data and quick gate",
       [](link::StartAttempt& m) {
         m.agent_turn_service.emplace();
         m.agent_turn_service->urls = {"turn:a", "turns:b"};
         m.agent_turn_service->username = "user";
         m.agent_turn_service->password = SecretString("relay-pass");
         m.agent_turn_service->credential = SecretString("relay-cred");
         m.agent_turn_service->expires_at = INT64_MIN;
         m.quick_gate = true;
       }},
      {"relay data without credential",
       [](link::StartAttempt& m) {
         m.agent_turn_service.emplace();
         m.agent_turn_service->expires_at = -42;
       }},
      {"enabled policy, grants and input authority",
       [](link::StartAttempt& m) {
         m.granted_capabilities = kClipboardGrant;
         m.clipboard_policy = enabled_policy();
         m.input_authority_id = "ia-1";
       }},
      {"largest numbers",
       [](link::StartAttempt& m) {
         m.lease_generation = UINT64_MAX;
         m.lease_remaining_ms = UINT64_MAX;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    link::StartAttempt m = plain_attempt();
    row.edit(m);
    const std::string written = text(link::write_start_attempt(m));
    auto r = link::read_start_attempt(written);
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(fields(*r), fields(m));
    EXPECT_EQ(r->clipboard_policy, m.clipboard_policy);
    EXPECT_EQ(link::start_attempt_rejection(*r, "inst-1", "gen-1", "rc"), std::nullopt);
  }
}

TEST(AttemptRecords, StopLeaseAndGateResultReadBackEqual) {
  auto stop = link::read_stop_attempt(text(link::write_stop_attempt("att-1", "retarget_failed")));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->type, "stop_attempt");
  EXPECT_EQ(stop->communication_attempt_id, "att-1");
  EXPECT_EQ(stop->reason, "retarget_failed");
  EXPECT_TRUE(link::stop_attempt_valid(*stop));

  auto lease =
      link::read_lease_update(text(link::write_lease_update("att-1", "ep", UINT64_MAX, 600000)));
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->backend_epoch, "ep");
  EXPECT_EQ(lease->lease_generation, UINT64_MAX);
  EXPECT_EQ(lease->lease_remaining_ms, 600000u);
  EXPECT_TRUE(link::lease_update_valid(*lease));

  using S = link::QuickGateStatus;
  for (S status : {S::ok, S::password_required, S::consent_unavailable, S::consent_denied,
                   S::unattended_denied, S::unattended_throttled, S::backend_unavailable}) {
    auto result =
        link::read_quick_gate_result(text(link::write_quick_gate_result("att-1", status)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, link::to_string(status));
    EXPECT_TRUE(link::quick_gate_result_valid(*result));
  }
}

TEST(AttemptRecords, TheAgentsRefusalsOfWhatTheServiceCouldSend) {
  // The service writes every policy key; a start_attempt without one is
  // read as the unset policy, which the agent's rule refuses.
  const std::string written = text(link::write_start_attempt(plain_attempt()));
  std::string without_policy = written;
  const std::size_t at = without_policy.find(",\"clipboard_policy\":");
  without_policy.erase(at, without_policy.find("},\"backend_epoch\"") + 1 - at);
  auto unset = link::read_start_attempt(without_policy);
  ASSERT_TRUE(unset.has_value()) << error_of(unset);
  EXPECT_EQ(unset->clipboard_policy, link::unset_clipboard_policy());
  EXPECT_EQ(link::start_attempt_rejection(*unset, "inst-1", "gen-1", "rc"),
            "invalid_clipboard_policy");

  // A repeated key, a value of the wrong type, a number outside its type
  // and trailing characters: one refusal each.
  const std::pair<std::string, std::string_view> rows[] = {
      {written.substr(0, written.size() - 1) + R"(,"backend_epoch":"x"})",
       "duplicate field `backend_epoch`"},
      {R"({"type":"start_attempt","protocol_version":"3"})",
       "invalid type: string, expected u32 in `protocol_version`"},
      {R"({"type":"lease_update","protocol_version":4294967296})",
       "invalid value: integer out of range, expected u32 in `protocol_version`"},
      {written + "x", "trailing characters"},
  };
  for (const auto& [in, error] : rows) {
    EXPECT_TRUE(error_of(link::read_start_attempt(in)).starts_with(error)) << in;
  }
  // The ids the service passes on unchecked are the agent's to refuse.
  link::StartAttempt spaced = plain_attempt();
  spaced.communication_attempt_id = "att 1";
  auto r = link::read_start_attempt(text(link::write_start_attempt(spaced)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(link::start_attempt_rejection(*r, "inst-1", "gen-1", "rc"),
            "agent_identity_or_role_mismatch");
}

// The one record read by both ends, by different rules for a missing key.
TEST(ClipboardPolicyRecord, WrittenOnceAndReadByEachEndsRule) {
  const link::ClipboardPolicy service_default;
  for (const link::ClipboardPolicy& p :
       {service_default, enabled_policy(), link::unset_clipboard_policy()}) {
    json::String out;
    link::ObjectWriter o(out);
    link::write_clipboard_policy(o, p);
    o.close();
    const json::Value v = parsed(text(out));
    const json::Value& policy = *v.if_object()->find("clipboard_policy");
    EXPECT_EQ(link::read_clipboard_policy(policy, service_default), p);
    EXPECT_EQ(link::read_clipboard_policy(policy, link::unset_clipboard_policy()), p);
  }
  const json::Value partial = parsed(R"({"enabled":true,"later":1})");
  auto service_side = link::read_clipboard_policy(partial, service_default);
  auto agent_side = link::read_clipboard_policy(partial, link::unset_clipboard_policy());
  ASSERT_TRUE(service_side.has_value() && agent_side.has_value());
  EXPECT_EQ(service_side->max_formats, 16u);
  EXPECT_EQ(service_side->initial_sync, "none");
  EXPECT_EQ(agent_side->max_formats, 0u);
  EXPECT_EQ(agent_side->initial_sync, "");
  EXPECT_TRUE(agent_side->enabled);

  EXPECT_TRUE(link::clipboard_attempt_policy_valid(service_default, {}));
  EXPECT_TRUE(link::clipboard_attempt_policy_valid(enabled_policy(), kClipboardGrant));
  EXPECT_FALSE(link::clipboard_attempt_policy_valid(link::unset_clipboard_policy(), {}));
  EXPECT_EQ(error_of(link::read_clipboard_policy(parsed(R"({"files":true,"files":true})"),
                                                 service_default)),
            "duplicate field `files`");
}

// Every record an agent or a window writes, through the service's decoder.
template <class R, class Write, class Decode>
void expect_decoded_equal(std::string_view name, const R& record, Write write, Decode decode) {
  SCOPED_TRACE(name);
  auto written = write(record);
  ASSERT_TRUE(written.has_value()) << error_of(written);
  auto decoded = decode(parsed(text(*written)));
  ASSERT_TRUE(decoded.has_value()) << error_of(decoded);
  EXPECT_EQ(fields(*decoded), fields(record));
}

TEST(AgentMessages, WhatAgentsWriteTheServiceDecodesBackEqual) {
  expect_decoded_equal(
      "attempt_status",
      link::AttemptStatus{
          .communication_attempt_id = "att-1", .status = "rejected", .reason = "duplicate_attempt"},
      link::write_attempt_status, link::decode_attempt_status);
  // No reason is written as an empty one.
  expect_decoded_equal("attempt_status without reason",
                       link::AttemptStatus{.communication_attempt_id = "a", .status = "accepted"},
                       link::write_attempt_status, link::decode_attempt_status);
  expect_decoded_equal(
      "quick_gate",
      link::QuickGate{
          .communication_attempt_id = "att-1", .kind = "auth", .password = SecretString("pä\"ss")},
      link::write_quick_gate, link::decode_quick_gate);
  expect_decoded_equal("permission_state",
                       link::PermissionState{.screen_recording = true, .restart_required = true},
                       link::write_permission_state, link::decode_permission_state);
  expect_decoded_equal("register_in_token with authorization",
                       link::RegisterInToken{.gateway_url = "wss://g",
                                             .registration_token = SecretString("tok"),
                                             .authorization = SecretString(std::string(64, 'e'))},
                       link::write_register_in_token, link::decode_register_in_token);
  expect_decoded_equal(
      "register_in_token from the launcher",
      link::RegisterInToken{.gateway_url = "", .registration_token = SecretString("tok")},
      link::write_register_in_token, link::decode_register_in_token);
  expect_decoded_equal("get_register_id", link::GetRegisterId{.gateway_url = "https://g"},
                       link::write_get_register_id, link::decode_get_register_id);
  expect_decoded_equal("set_unattended",
                       link::SetUnattended{.password = SecretString("password1"),
                                           .authorization = SecretString(std::string(64, 'f')),
                                           .elevated_pid = 4294967295u},
                       link::write_set_unattended, link::decode_set_unattended);
  expect_decoded_equal("install", link::Install{}, link::write_install, link::decode_install);
  expect_decoded_equal("disconnect", link::Disconnect{.service_connection_id = "sc-1"},
                       link::write_disconnect, link::decode_disconnect);
  expect_decoded_equal("join_reply",
                       link::WindowReply{.type = "join_reply", .request_id = "r-1", .accept = true},
                       link::write_window_reply, link::decode_window_reply);
  expect_decoded_equal("consent_reply",
                       link::WindowReply{.type = "consent_reply", .request_id = "r-2"},
                       link::write_window_reply, link::decode_window_reply);
}

TEST(AgentMessages, OneRefusalPerRule) {
  // The writers refuse what is not UTF-8 and keep no text.
  auto bad = link::write_disconnect({.service_connection_id = "sc\xff"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid UTF-8 in string");

  // Nine decoders refuse a key not in their record; attempt_status skips it.
  auto extra = [](std::string_view written_text) {
    std::string s(written_text);
    s.insert(s.size() - 1, R"(,"later":1)");
    return parsed(s);
  };
  const std::string status = text(*link::write_attempt_status({.status = "closed"}));
  EXPECT_TRUE(link::decode_attempt_status(extra(status)).has_value());
  const std::string install = text(*link::write_install({}));
  EXPECT_EQ(error_of(link::decode_install(extra(install))),
            "unknown field `later`, expected `type` or `protocol_version`");
  // A repeated key, a wrong type, a short array.
  EXPECT_EQ(error_of(link::decode_install(
                parsed(R"({"type":"install","type":"install","protocol_version":3})"))),
            "duplicate field `type`");
  EXPECT_EQ(error_of(link::decode_window_reply(parsed(
                R"({"type":"join_reply","protocol_version":3,"request_id":"r","accept":"true"})"))),
            "invalid type: string, expected a boolean in `accept`");
  EXPECT_EQ(error_of(link::decode_disconnect(parsed(R"(["disconnect",3])"))),
            "invalid length 2, expected struct Disconnect with 3 elements");
}

TEST(HelloAndBootstrap, EachEndReadsWhatTheOtherWrites) {
  const std::vector<std::string> caps = {"quick_gate.v1", "video", "audio"};
  for (std::string_view refusal : {std::string_view(), std::string_view("wayland_session")}) {
    SCOPED_TRACE(refusal);
    const std::string written =
        link::write_agent_hello("agent_hello", 3, "pelm-agent/0.2.0", caps, refusal);
    auto hello = link::read_agent_hello(parsed(written));
    ASSERT_TRUE(hello.has_value()) << error_of(hello);
    EXPECT_EQ(hello->type, "agent_hello");
    EXPECT_EQ(hello->protocol_version, 3u);
    EXPECT_EQ(hello->build_id, "pelm-agent/0.2.0");
    EXPECT_EQ(hello->capabilities, caps);
  }

  link::BootstrapAccepted sent;
  sent.os_session_generation = "macos:cgs:257:\"1\"";
  const std::string answer = link::write_bootstrap_accepted(sent);
  auto got = link::read_bootstrap_accepted(answer);
  ASSERT_TRUE(got.has_value()) << error_of(got);
  EXPECT_EQ(got->type, sent.type);
  EXPECT_EQ(got->protocol_version, sent.protocol_version);
  EXPECT_EQ(got->os_session_generation, sent.os_session_generation);
  EXPECT_EQ(link::peek_message_type(answer).value_or(""), "bootstrap_accepted");

  EXPECT_EQ(error_of(link::read_agent_hello(
                parsed(R"({"type":"agent_hello","type":"x","protocol_version":3})"))),
            "duplicate field `type`");
  EXPECT_EQ(error_of(link::read_bootstrap_accepted(
                R"({"type":"bootstrap_accepted","protocol_version":3})")),
            "missing field `os_session_generation`");
  EXPECT_FALSE(link::peek_message_type(answer + "}").has_value());
}

// Every record the service sends a window, through the window's reader.
TEST(WindowRecords, WhatTheServiceWritesTheWindowsReadBackEqual) {
  link::DeviceState state;
  state.mode = "installed";
  state.computer_id = "987654321";
  state.online = true;
  state.tenant_id = "t-1";
  state.tenant_name = "Tenant \"one\"";
  state.unattended_enabled = true;
  state.registration_token_locked = true;
  state.update_version = "1.2.3";
  state.connections = {link::device_state_connection("c-b", std::string(300, 'o'), "T"),
                       link::device_state_connection("c-a", "Al", "")};
  link::sort_device_state_connections(state.connections);
  for (const link::DeviceState& s : {link::DeviceState{.mode = "portable"}, state}) {
    auto frame = link::write_device_state(s);
    ASSERT_TRUE(frame.has_value());
    auto read = link::read_device_state(text(*frame));
    ASSERT_TRUE(read.has_value()) << error_of(read);
    EXPECT_EQ(*read, s);
  }
  EXPECT_EQ(state.connections[1].operator_name, std::string(256, 'o'));

  using K = link::PromptKind;
  for (K kind : {K::consent, K::join}) {
    auto prompt = link::write_window_prompt(kind, "req-1", "Op", "Tn", link::timeout_ms(60, 0));
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(link::peek_message_type(text(*prompt)).value_or(""),
              kind == K::consent ? "consent_request" : "join_request");
    auto p = link::read_window_prompt(text(*prompt));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, (link::WindowPrompt{.request_id = "req-1",
                                      .operator_name = "Op",
                                      .tenant_name = "Tn",
                                      .timeout_ms = 60000}));
    auto closed = link::write_window_prompt_closed(kind, "req-1");
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(link::read_window_prompt_closed(text(*closed)).value(),
              (link::WindowPromptClosed{.request_id = "req-1"}));
  }

  auto unattended = link::read_unattended_result(
      text(link::write_unattended_result(link::UnattendedStatus::invalid_password)));
  ASSERT_TRUE(unattended.has_value());
  EXPECT_EQ(*unattended,
            (link::UnattendedResult{.status = "invalid_password",
                                    .message = "The password must be 8 characters or more."}));
  auto installed =
      link::read_install_result(text(link::write_install_result(link::InstallOutcome::canceled)));
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, (link::InstallResult{.status = "canceled"}));

  EXPECT_EQ(link::read_show_permissions(text(*link::write_show_permissions())).value(),
            link::ShowPermissions{});
  EXPECT_EQ(link::read_registration_accepted(text(*link::write_registration_accepted())).value(),
            link::RegistrationAccepted{});
  EXPECT_EQ(link::read_registration_progress(
                text(*link::write_registration_progress(link::RegistrationOperation::join)))
                .value(),
            link::RegistrationProgress{.operation = "join"});
  EXPECT_EQ(link::read_registration_error(
                text(*link::write_registration_error("backend_unreachable", "down")))
                .value(),
            (link::RegistrationError{.code = "backend_unreachable", .message = "down"}));
}

TEST(WindowRecords, OneRefusalPerRule) {
  // The service refuses a record past the windows' limit; the window
  // refuses a missing required key, a null and a repeated key.
  link::DeviceState big{.mode = "installed"};
  big.tenant_name = std::string(8192, 't');
  auto refused = link::write_device_state(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "device state frame is too large");
  EXPECT_EQ(error_of(link::read_device_state(R"({"type":"device_state","protocol_version":3})")),
            "missing field `mode`");
  EXPECT_EQ(error_of(link::read_registration_error(
                R"({"type":"registration_error","protocol_version":3,"code":null})")),
            "invalid type: null, expected a string in `code`");
  EXPECT_EQ(error_of(link::read_window_prompt(
                R"({"protocol_version":3,"request_id":"a","request_id":"b"})")),
            "duplicate field `request_id`");
  // The launcher's own rules on a prompt that reads.
  auto p = link::read_window_prompt(
      text(*link::write_window_prompt(link::PromptKind::consent, "r 1", "", "", 1000000)));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(link::window_prompt_accepted(*p));
  EXPECT_EQ(link::window_prompt_keep_ms(*p), link::kWindowPromptMaxMs);
}

// The two ends' rules for the ids of this link.
TEST(LinkIdentifiers, TheAgentsRuleAndTheServicesBound) {
  struct Row {
    std::string text;
    bool agent;
    bool service;
  };
  const Row rows[] = {
      {"a", true, true},
      {"A-z.0_9", true, true},
      {std::string(128, 'x'), true, true},
      {std::string(129, 'x'), false, false},
      {"", false, false},
      {"sc 1", false, true},
      {"\xc3\xa9", false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(link::identifier_valid(row.text), row.agent) << row.text;
    EXPECT_EQ(link::identifier_length_valid(row.text), row.service) << row.text;
  }
}

}  // namespace
