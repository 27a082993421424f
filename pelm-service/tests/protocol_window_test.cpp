#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/window.hpp"

namespace {

namespace json = pelm_base::json;
namespace protocol = pelm_service::protocol;
using protocol::WindowFrameError;

std::string str(const json::String& s) { return std::string(s.data(), s.size()); }

std::string ok(const protocol::WindowFrame& f) {
  EXPECT_TRUE(f.has_value());
  return f ? str(*f) : std::string();
}

protocol::DeviceState sample_state() {
  protocol::DeviceState s;
  s.mode = "installed";
  s.computer_id = "123456789";
  s.online = true;
  s.tenant_id = "t-1";
  s.tenant_name = "Acme";
  s.update_version = "0.2.0";
  return s;
}

TEST(DeviceStateWriter, GoldenBytes) {
  protocol::DeviceState s = sample_state();
  s.connections = {protocol::device_state_connection("c-2", "Bo", "Beta"),
                   protocol::device_state_connection("c-1", "Al", "")};
  protocol::sort_device_state_connections(s.connections);
  EXPECT_EQ(ok(protocol::write_device_state(s)),
            R"({"type":"device_state","protocol_version":3,"mode":"installed",)"
            R"("computer_id":"123456789","online":true,"tenant_id":"t-1","tenant_name":"Acme",)"
            R"("unattended_enabled":false,"registration_token_locked":false,)"
            R"("update_version":"0.2.0","connections":[{"service_connection_id":"c-1",)"
            R"("operator_name":"Al","tenant_name":""},{"service_connection_id":"c-2",)"
            R"("operator_name":"Bo","tenant_name":"Beta"}]})");
  protocol::DeviceState empty;
  empty.mode = "portable";
  EXPECT_EQ(ok(protocol::write_device_state(empty)),
            R"({"type":"device_state","protocol_version":3,"mode":"portable","computer_id":"",)"
            R"("online":false,"tenant_id":"","tenant_name":"","unattended_enabled":false,)"
            R"("registration_token_locked":false,"update_version":"","connections":[]})");
}

TEST(DeviceStateWriter, RefusesAbove8192Bytes) {
  protocol::DeviceState s = sample_state();
  const std::size_t base = ok(protocol::write_device_state(s)).size();
  s.tenant_name += std::string(8192 - base, 'x');
  EXPECT_EQ(ok(protocol::write_device_state(s)).size(), 8192u);
  s.tenant_name += 'x';
  auto refused = protocol::write_device_state(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WindowFrameError{WindowFrameError::Kind::device_state_too_large});
  EXPECT_EQ(refused.error().to_string(), "device state frame is too large");

  // Many connections: refused as well.
  protocol::DeviceState many = sample_state();
  for (int i = 0; i < 200; ++i) {
    many.connections.push_back(
        protocol::device_state_connection("c-" + std::to_string(i), "operator", "tenant"));
  }
  EXPECT_FALSE(protocol::write_device_state(many).has_value());
}

TEST(DeviceStateConnections, NamesCutAtCharacterBoundaries) {
  const std::string long_name(300, 'n');
  auto c = protocol::device_state_connection("id", long_name, long_name);
  EXPECT_EQ(c.operator_name, std::string(256, 'n'));
  EXPECT_EQ(c.tenant_name, std::string(256, 'n'));

  // "é" (2 bytes) across the limit: byte 256 would be its second byte.
  const std::string split = std::string(255, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(protocol::device_state_connection("id", split, "").operator_name,
            std::string(255, 'a'));
  // A 4-byte character starting at byte 254.
  const std::string emoji = std::string(253, 'a') + "\xf0\x9f\x98\x80" + "b";
  EXPECT_EQ(protocol::device_state_connection("id", emoji, "").operator_name,
            std::string(253, 'a'));
  // Exactly 256 bytes ending with a whole character stays.
  const std::string whole = std::string(254, 'a') + "\xc3\xa9";
  EXPECT_EQ(protocol::device_state_connection("id", whole, "").operator_name, whole);
  // The id is never cut.
  EXPECT_EQ(protocol::device_state_connection(long_name, "", "").service_connection_id, long_name);
}

TEST(DeviceStateWriter, CutsNamesOfEntriesMadeElsewhere) {
  protocol::DeviceState s = sample_state();
  s.connections = {{"c-1", std::string(300, 'o'), std::string(257, 't')}};
  const std::string text = ok(protocol::write_device_state(s));
  EXPECT_NE(text.find("\"operator_name\":\"" + std::string(256, 'o') + "\","), std::string::npos);
  EXPECT_NE(text.find("\"tenant_name\":\"" + std::string(256, 't') + "\"}"), std::string::npos);
}

TEST(DeviceStateConnections, StableBytewiseSort) {
  std::vector<protocol::DeviceStateConnection> list = {
      {"b", "1", ""}, {"\xc3\xa9", "2", ""}, {"a", "3", ""}, {"b", "4", ""}, {"B", "5", ""}};
  protocol::sort_device_state_connections(list);
  std::string order;
  for (const auto& c : list) order += c.operator_name;
  EXPECT_EQ(order, "53142");
}

TEST(WindowPromptWriter, PromptsAndWithdrawals) {
  EXPECT_EQ(ok(protocol::write_window_prompt(protocol::PromptKind::consent, "req-1", "Op", "Tenant",
                                             60000)),
            R"({"type":"consent_request","protocol_version":3,"request_id":"req-1",)"
            R"("operator_name":"Op","tenant_name":"Tenant","timeout_ms":60000})");
  EXPECT_EQ(ok(protocol::write_window_prompt(protocol::PromptKind::join, "req-2", "", "", 0)),
            R"({"type":"join_request","protocol_version":3,"request_id":"req-2",)"
            R"("operator_name":"","tenant_name":"","timeout_ms":0})");
  EXPECT_EQ(ok(protocol::write_window_prompt_closed(protocol::PromptKind::consent, "req-1")),
            R"({"type":"consent_closed","protocol_version":3,"request_id":"req-1"})");
  EXPECT_EQ(ok(protocol::write_window_prompt_closed(protocol::PromptKind::join, "req-2")),
            R"({"type":"join_closed","protocol_version":3,"request_id":"req-2"})");

  const std::string name(300, 'o');
  const std::string cut =
      ok(protocol::write_window_prompt(protocol::PromptKind::consent, "r", name, name, 1));
  EXPECT_NE(cut.find("\"operator_name\":\"" + std::string(256, 'o') + "\""), std::string::npos);

  auto refused =
      protocol::write_window_prompt(protocol::PromptKind::join, std::string(9000, 'r'), "", "", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "window prompt frame is too large");
}

TEST(WindowPromptWriter, TimeoutMillisecondsSaturate) {
  EXPECT_EQ(protocol::timeout_ms(60, 0), 60000u);
  EXPECT_EQ(protocol::timeout_ms(1, 999999999), 1999u);
  EXPECT_EQ(protocol::timeout_ms(0, 999999), 0u);
  EXPECT_EQ(protocol::timeout_ms(18446744073709551ull, 615000000), 18446744073709551615ull);
  EXPECT_EQ(protocol::timeout_ms(18446744073709551ull, 616000000), 18446744073709551615ull);
  EXPECT_EQ(protocol::timeout_ms(18446744073709552ull, 0), 18446744073709551615ull);
  EXPECT_EQ(protocol::timeout_ms(~0ull, 999999999), 18446744073709551615ull);
}

TEST(ResultWriters, FixedStatusesAndSentences) {
  using U = protocol::UnattendedStatus;
  EXPECT_EQ(str(protocol::write_unattended_result(U::ok)),
            R"({"type":"unattended_result","protocol_version":3,"status":"ok","message":""})");
  EXPECT_EQ(str(protocol::write_unattended_result(U::invalid_password)),
            R"({"type":"unattended_result","protocol_version":3,"status":"invalid_password",)"
            R"("message":"The password must be 8 characters or more."})");
  EXPECT_NE(str(protocol::write_unattended_result(U::not_installed))
                .find(R"("status":"not_installed","message":"Install ZedeVIV on this computer )"
                      R"(to use unattended access."})"),
            std::string::npos);
  EXPECT_NE(str(protocol::write_unattended_result(U::not_authorized))
                .find("An administrator of this computer has to approve the change."),
            std::string::npos);
  EXPECT_NE(str(protocol::write_unattended_result(U::failed))
                .find(R"("status":"failed","message":"The password could not be saved.")"),
            std::string::npos);

  using I = protocol::InstallOutcome;
  EXPECT_EQ(str(protocol::write_install_result(I::canceled)),
            R"({"type":"install_result","protocol_version":3,"status":"canceled","message":""})");
  EXPECT_EQ(str(protocol::write_install_result(I::ok)),
            R"({"type":"install_result","protocol_version":3,"status":"ok","message":""})");
  EXPECT_EQ(str(protocol::write_install_result(I::id_not_taken_over)),
            R"({"type":"install_result","protocol_version":3,"status":"failed","message":)"
            R"("ZedeVIV was installed, but the installed service did not take over this )"
            R"(computer's ID. Close this window and open ZedeVIV again."})");
  const std::pair<I, std::string_view> failures[] = {
      {I::already_running, "The installation is already running."},
      {I::already_installed, "ZedeVIV is already installed on this computer."},
      {I::not_registered,
       "This computer is not registered with ZedeVIV yet. Try again in a moment."},
      {I::unreachable, "ZedeVIV could not be reached. Check the connection and try again."},
      {I::not_prepared, "The installation could not be prepared."},
  };
  for (const auto& [outcome, sentence] : failures) {
    EXPECT_EQ(str(protocol::write_install_result(outcome)),
              R"({"type":"install_result","protocol_version":3,"status":"failed","message":")" +
                  std::string(sentence) + "\"}");
  }
}

TEST(RegistrationWriters, GoldenBytesAndCuts) {
  EXPECT_EQ(ok(protocol::write_show_permissions()),
            R"({"type":"show_permissions","protocol_version":3})");
  EXPECT_EQ(ok(protocol::write_registration_accepted()),
            R"({"type":"registration_accepted","protocol_version":3})");
  EXPECT_EQ(ok(protocol::write_registration_progress(protocol::RegistrationOperation::join)),
            R"({"type":"registration_progress","protocol_version":3,"operation":"join"})");
  EXPECT_EQ(
      ok(protocol::write_registration_progress(protocol::RegistrationOperation::register_in_token)),
      R"({"type":"registration_progress","protocol_version":3,)"
      R"("operation":"register_in_token"})");
  EXPECT_EQ(ok(protocol::write_registration_error(
                "registration_id_unsupported",
                "registration by id is not available on this platform; use a registration token")),
            R"({"type":"registration_error","protocol_version":3,)"
            R"("code":"registration_id_unsupported","message":"registration by id is not )"
            R"(available on this platform; use a registration token"})");

  const std::string cut =
      ok(protocol::write_registration_error(std::string(200, 'c'), std::string(3000, 'm')));
  EXPECT_NE(cut.find("\"code\":\"" + std::string(128, 'c') + "\","), std::string::npos);
  EXPECT_NE(cut.find("\"message\":\"" + std::string(2048, 'm') + "\"}"), std::string::npos);

  // 2048 control characters escape to six bytes each: the record is refused.
  auto refused = protocol::write_registration_error("code", std::string(2048, '\x01'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "registration UI frame is too large");
}

TEST(WindowWriters, OutputIsValidJson) {
  protocol::DeviceState s = sample_state();
  s.tenant_name = "quote\" back\\ nl\n ctl\x1f \xc3\xa9";
  s.connections = {protocol::device_state_connection("c\"1", "\x7f", "\t")};
  const std::string text = ok(protocol::write_device_state(s));
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value()) << text;
  EXPECT_EQ(v->if_object()->find("tenant_name")->as_string(), s.tenant_name);
}

}  // namespace
