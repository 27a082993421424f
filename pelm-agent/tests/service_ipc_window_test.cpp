#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pelm-agent/src/service_ipc/protocol/window.hpp"

namespace {

namespace protocol = pelm_agent::service_ipc::protocol;

template <class R>
std::string refusal_of(const R& r) {
  return r ? std::string() : r.error().to_string();
}

TEST(DeviceStateReader, RequiredModeDefaultsAndConnections) {
  auto s = protocol::read_device_state(
      R"({"type":"device_state","protocol_version":3,"mode":"portable","later":[1,2]})");
  ASSERT_TRUE(s.has_value()) << refusal_of(s);
  EXPECT_EQ(s->mode, "portable");
  EXPECT_FALSE(s->online);
  EXPECT_TRUE(s->connections.empty());

  auto no_mode = protocol::read_device_state(R"({"type":"device_state","protocol_version":3})");
  EXPECT_EQ(refusal_of(no_mode), "missing field `mode`");

  auto null_list = protocol::read_device_state(
      R"({"type":"device_state","protocol_version":3,"mode":"installed","connections":null})");
  EXPECT_EQ(refusal_of(null_list), "invalid type: null, expected a sequence in `connections`");

  auto mixed = protocol::read_device_state(
      R"({"type":"device_state","protocol_version":3,"mode":"installed","connections":[)"
      R"({"service_connection_id":"c1","operator_name":"Al","x":0},["c2","Bo","Beta"],["c3"]]})");
  ASSERT_TRUE(mixed.has_value()) << refusal_of(mixed);
  ASSERT_EQ(mixed->connections.size(), 3u);
  EXPECT_EQ(mixed->connections[0], (protocol::DeviceConnection{"c1", "Al", ""}));
  EXPECT_EQ(mixed->connections[1], (protocol::DeviceConnection{"c2", "Bo", "Beta"}));
  EXPECT_EQ(mixed->connections[2], (protocol::DeviceConnection{"c3", "", ""}));

  auto bad_entry = protocol::read_device_state(
      R"({"type":"device_state","protocol_version":3,"mode":"installed","connections":[)"
      R"(["c1"],{"operator_name":"no id"}]})");
  EXPECT_EQ(refusal_of(bad_entry), "missing field `service_connection_id` in `connections[1]`");

  auto array = protocol::read_device_state(
      R"(["device_state",3,"installed","123",true,"t","T",true,false,"1.2.3",[]])");
  ASSERT_TRUE(array.has_value()) << refusal_of(array);
  EXPECT_EQ(array->computer_id, "123");
  EXPECT_TRUE(array->unattended_enabled);
  EXPECT_EQ(array->update_version, "1.2.3");

  EXPECT_EQ(refusal_of(protocol::read_device_state(
                R"({"type":"device_state","protocol_version":3,"mode":"x","online":null})")),
            "invalid type: null, expected a boolean in `online`");
  EXPECT_EQ(refusal_of(protocol::read_device_state(
                R"({"type":"device_state","protocol_version":3,"mode":"x","mode":"y"})")),
            "duplicate field `mode`");
}

TEST(WindowPromptReader, TypeComesFromTheHeader) {
  auto p = protocol::read_window_prompt(
      R"({"type":"join_request","protocol_version":3,"request_id":"r-1","timeout_ms":1000000})");
  ASSERT_TRUE(p.has_value()) << refusal_of(p);
  EXPECT_EQ(p->request_id, "r-1");
  EXPECT_TRUE(protocol::window_prompt_accepted(*p));
  EXPECT_EQ(protocol::window_prompt_keep_ms(*p), 900000u);

  // The array form starts at protocol_version.
  auto array = protocol::read_window_prompt(R"([3,"r-2","Op","Tenant",60000])");
  ASSERT_TRUE(array.has_value()) << refusal_of(array);
  EXPECT_EQ(array->operator_name, "Op");
  EXPECT_EQ(protocol::window_prompt_keep_ms(*array), 60000u);
  EXPECT_EQ(refusal_of(protocol::read_window_prompt(R"([3])")),
            "invalid length 1, expected struct WindowPrompt with 5 elements");

  auto no_id = protocol::read_window_prompt(R"({"protocol_version":3})");
  EXPECT_EQ(refusal_of(no_id), "missing field `request_id`");

  for (std::string_view id : {"", "has space", "caf\xc3\xa9"}) {
    auto q = protocol::read_window_prompt(R"({"protocol_version":3,"request_id":")" +
                                          std::string(id) + "\"}");
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(protocol::window_prompt_accepted(*q)) << id;
  }
  protocol::WindowPrompt long_id{3, std::string(129, 'r'), "", "", 0};
  EXPECT_FALSE(protocol::window_prompt_accepted(long_id));
  long_id.request_id.pop_back();
  EXPECT_TRUE(protocol::window_prompt_accepted(long_id));
  EXPECT_EQ(protocol::window_prompt_keep_ms(long_id), 0u);

  auto closed = protocol::read_window_prompt_closed(R"([3,"r-1"])");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->request_id, "r-1");
}

TEST(ResultReaders, StatusRequiredMessageDefault) {
  auto u = protocol::read_unattended_result(
      R"({"type":"unattended_result","protocol_version":3,"status":"ok"})");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->message, "");
  EXPECT_EQ(refusal_of(protocol::read_unattended_result(R"({"protocol_version":3})")),
            "missing field `status`");
  auto i =
      protocol::read_install_result(R"([3,"failed","The installation could not be prepared."])");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->status, "failed");
  EXPECT_EQ(refusal_of(protocol::read_install_result(R"({"protocol_version":3,"status":null})")),
            "invalid type: null, expected a string in `status`");
}

TEST(RegistrationReaders, RequiredAndDefaultKeys) {
  auto progress = protocol::read_registration_progress(
      R"({"type":"registration_progress","protocol_version":3})");
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->operation, "");

  auto error = protocol::read_registration_error(
      R"(["registration_error",3,"invalid_gateway","invalid registration gateway: x"])");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "invalid_gateway");

  EXPECT_TRUE(protocol::read_registration_accepted(
      R"({"protocol_version":3,"type":"registration_accepted"})"));
  EXPECT_EQ(refusal_of(protocol::read_registration_accepted(R"({"type":"registration_accepted"})")),
            "missing field `protocol_version`");
  EXPECT_TRUE(protocol::read_show_permissions(R"(["show_permissions",3])"));
  EXPECT_EQ(refusal_of(protocol::read_show_permissions(R"({"protocol_version":3})")),
            "missing field `type`");

  auto state = protocol::read_registration_state(
      R"({"type":"registration_state","protocol_version":3,"gateway_url":"https://g"})");
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->gateway_locked);
  EXPECT_EQ(refusal_of(protocol::read_registration_state(
                R"({"type":"registration_state","protocol_version":3})")),
            "missing field `gateway_url`");

  auto id = protocol::read_registration_id(
      R"({"type":"registration_id","protocol_version":3,"agent_register_id":"A1"})");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->expires_at, "");
  EXPECT_FALSE(protocol::read_registration_id(
      R"({"type":"registration_id","protocol_version":3,"agent_register_id":"A1",)"
      R"("expires_at":5})"));
}

TEST(WindowReaders, RefuseTextsThatAreNotOneValue) {
  EXPECT_FALSE(
      protocol::read_show_permissions(R"({"type":"show_permissions","protocol_version":3} {})"));
  EXPECT_FALSE(protocol::read_show_permissions(""));
  EXPECT_FALSE(protocol::read_show_permissions("\xff"));
  EXPECT_FALSE(protocol::read_show_permissions("42"));
}

}  // namespace
