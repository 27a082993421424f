#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/sessions.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace {

namespace json = pelm_base::json;
namespace protocol = pelm_service::protocol;
namespace state = pelm_service::state;

std::string body(std::span<const state::SessionView> sessions) {
  json::String out;
  protocol::ObjectWriter o(out);
  o.u64("session_revision", 4);
  protocol::write_sessions(o, sessions);
  o.close();
  return std::string(out.data(), out.size());
}

TEST(SessionsFragment, EmptyCatalogIsAnEmptyArray) {
  EXPECT_EQ(body({}), R"({"session_revision":4,"sessions":[]})");
}

TEST(SessionsFragment, ThirteenKeysPerSessionInOrder) {
  state::SessionView a;
  a.os_session_id = "macos:cgs:257";
  a.os_session_generation = "g-1";
  a.username = "ann";
  a.display_name = "Ann";
  a.protocol = "console";
  a.state = state::SessionState::gone;
  a.agent_state = state::AgentState::authenticated;
  a.on_console = true;
  a.capabilities = {"video", "input"};
  a.available_roles = {"rc"};
  state::SessionView b;
  b.os_session_id = "macos:loginwindow";
  b.login = true;
  const std::vector<state::SessionView> list = {a, b};
  const std::string text = body(list);
  EXPECT_EQ(text,
            R"({"session_revision":4,"sessions":[{"os_session_id":"macos:cgs:257",)"
            R"("os_session_generation":"g-1","username":"ann","domain":"","display_name":"Ann",)"
            R"("protocol":"console","state":"gone","agent_state":"authenticated",)"
            R"("on_console":true,"login":false,"wayland":false,"capabilities":["video","input"],)"
            R"("available_roles":["rc"]},{"os_session_id":"macos:loginwindow",)"
            R"("os_session_generation":"","username":"","domain":"","display_name":"",)"
            R"("protocol":"","state":"discovered","agent_state":"stopped","on_console":false,)"
            R"("login":true,"wayland":false,"capabilities":[],"available_roles":[]}]})");
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v->if_object()->find("sessions")->if_array())[0].if_object()->size(), 13u);
}

}  // namespace
