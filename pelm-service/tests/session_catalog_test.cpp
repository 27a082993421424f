#include "pelm-service/src/state/session_catalog.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

using pelm_service::protocol::DiscoveredSession;
using pelm_service::protocol::SessionState;
using pelm_service::state::AgentPermissionStatus;
using pelm_service::state::AgentState;
using pelm_service::state::SessionCatalog;
using pelm_service::state::SessionView;

namespace {

using Strings = std::vector<std::string>;

DiscoveredSession user(std::uint32_t cgs, std::uint32_t uid, std::string name, bool console,
                       SessionState state = SessionState::available) {
  DiscoveredSession s;
  s.os_session_id = "macos:cgs:" + std::to_string(cgs);
  s.os_session_generation = s.os_session_id + ":" + std::to_string(uid) + ":" + name + ":aqua";
  s.username = name;
  s.display_name = name;
  s.protocol = console ? "console" : "unknown";
  s.state = state;
  if (state == SessionState::available) {
    s.capabilities = {"video", "audio", "input", "clipboard"};
    s.available_roles = {"rc"};
  } else if (state == SessionState::locked) {
    s.capabilities = {"video", "input"};
    s.available_roles = {"rc"};
  }
  s.cgs_session_id = cgs;
  s.uid = uid;
  s.on_console = console;
  return s;
}

DiscoveredSession login_window(std::uint32_t cgs, bool console) {
  DiscoveredSession s;
  s.os_session_id = "macos:cgs:" + std::to_string(cgs);
  s.os_session_generation = s.os_session_id + ":0:root:loginwindow";
  s.display_name = "macOS Login Window";
  s.protocol = "greeter";
  s.state = SessionState::login_screen;
  if (console) {
    s.capabilities = {"video", "input"};
    s.available_roles = {"rc"};
  }
  s.cgs_session_id = cgs;
  s.uid = 0;
  s.on_console = console;
  s.login = true;
  return s;
}

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Generations "g1", "g2", ... so tests can tell them apart by name.
SessionCatalog counting_catalog() {
  return SessionCatalog([n = 0]() mutable { return "g" + std::to_string(++n); });
}

std::string generation_of(const SessionCatalog& catalog, const std::string& id) {
  for (const auto& v : catalog.snapshot().sessions) {
    if (v.os_session_id == id) return v.os_session_generation;
  }
  return "";
}

TEST(SessionCatalog, ReconcilingTheSameDiscoveryTwiceChangesOnce) {
  SessionCatalog catalog;
  EXPECT_EQ(catalog.revision(), 1u);
  const std::vector<DiscoveredSession> found = {user(257, 501, "alice", true),
                                                login_window(1, false)};
  EXPECT_TRUE(catalog.reconcile(found));
  const auto first = catalog.snapshot();
  EXPECT_EQ(first.revision, 2u);
  EXPECT_FALSE(catalog.reconcile(found));
  const auto second = catalog.snapshot();
  EXPECT_EQ(second.revision, 2u);
  ASSERT_EQ(second.sessions.size(), 2u);
  EXPECT_EQ(second.sessions, first.sessions);
  // Id order, and real random UUIDs as generations.
  EXPECT_EQ(second.sessions[0].os_session_id, "macos:cgs:1");
  for (const auto& v : second.sessions) EXPECT_TRUE(is_uuid_v4(v.os_session_generation));
  EXPECT_NE(second.sessions[0].os_session_generation, second.sessions[1].os_session_generation);
}

TEST(SessionCatalog, NewPlatformGenerationMeansNewIncarnation) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({user(257, 501, "alice", true)});
  ASSERT_TRUE(catalog.set_agent_state("g1", AgentState::authenticated));
  ASSERT_TRUE(catalog.set_permission_status("g1", {true, true, true, false}));

  // Same platform generation, another field changed: generation, agent state and status stay.
  auto renamed = user(257, 501, "alice", true);
  renamed.display_name = "Alice A.";
  EXPECT_TRUE(catalog.reconcile({renamed}));
  EXPECT_EQ(generation_of(catalog, "macos:cgs:257"), "g1");
  EXPECT_EQ(catalog.snapshot().sessions[0].agent_state, AgentState::authenticated);
  EXPECT_TRUE(catalog.permission_status("g1").has_value());

  // A new login on the same session id.
  EXPECT_TRUE(catalog.reconcile({user(257, 502, "bob", true)}));
  const auto view = catalog.snapshot().sessions.at(0);
  EXPECT_EQ(view.os_session_generation, "g2");
  EXPECT_EQ(view.agent_state, AgentState::stopped);
  EXPECT_FALSE(catalog.permission_status("g1").has_value());
  EXPECT_FALSE(catalog.permission_status("g2").has_value());
}

TEST(SessionCatalog, VanishedAndReturnedSessionGetsANewGeneration) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({user(257, 501, "alice", true)});
  EXPECT_TRUE(catalog.reconcile({}));
  EXPECT_TRUE(catalog.snapshot().sessions.empty());
  EXPECT_TRUE(catalog.reconcile({user(257, 501, "alice", true)}));
  EXPECT_EQ(generation_of(catalog, "macos:cgs:257"), "g2");
}

TEST(SessionCatalog, LaterDuplicateIdReplacesTheEarlier) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({user(257, 501, "alice", true), user(257, 502, "bob", false)});
  const auto snap = catalog.snapshot();
  ASSERT_EQ(snap.sessions.size(), 1u);
  EXPECT_EQ(snap.sessions[0].username, "bob");
}

TEST(SessionCatalog, PermissionAdjustmentTable) {
  struct Case {
    AgentPermissionStatus status;
    SessionState state;
    Strings capabilities;
    Strings roles;
  };
  const Case cases[] = {
      {{true, false, true, false}, SessionState::permission_required, {"audio", "clipboard"}, {}},
      {{true, true, false, false}, SessionState::degraded, {"video", "audio", "clipboard"}, {"rc"}},
      {{true, true, true, true},
       SessionState::available,
       {"video", "audio", "input", "clipboard"},
       {"rc"}},
      {{false, true, true, false}, SessionState::permission_required, {"audio", "clipboard"}, {}},
  };
  for (const Case& c : cases) {
    SessionCatalog catalog = counting_catalog();
    catalog.reconcile({user(257, 501, "alice", true)});
    const auto revision = catalog.revision();
    const bool changed = catalog.set_permission_status("g1", c.status);
    EXPECT_TRUE(changed);  // a first status is always a change
    EXPECT_EQ(catalog.revision(), revision + 1);
    const auto view = catalog.snapshot().sessions.at(0);
    EXPECT_EQ(view.state, c.state);
    EXPECT_EQ(view.capabilities, c.capabilities);
    EXPECT_EQ(view.available_roles, c.roles);
    EXPECT_FALSE(catalog.set_permission_status("g1", c.status));  // the same report again
    EXPECT_EQ(catalog.revision(), revision + 1);
    // The discovered facts stay for the selectors.
    EXPECT_EQ(catalog.exact("macos:cgs:257", "g1")->discovered_state, SessionState::available);
  }
}

// A session that cannot be served stays unsupported whatever its agent
// reports, and keeps its reason for the refusal.
TEST(SessionCatalog, AnUnsupportedSessionIgnoresPermissionReports) {
  SessionCatalog catalog = counting_catalog();
  auto s = user(257, 501, "alice", true, SessionState::unsupported);
  s.unsupported_reason = "no backend";
  catalog.reconcile({s});
  for (const AgentPermissionStatus& status :
       {AgentPermissionStatus{true, true, true, false}, AgentPermissionStatus{}}) {
    catalog.set_permission_status("g1", status);
    const auto view = catalog.snapshot().sessions.at(0);
    EXPECT_EQ(view.state, SessionState::unsupported);
    EXPECT_TRUE(view.capabilities.empty());
    EXPECT_TRUE(view.available_roles.empty());
  }
  EXPECT_EQ(catalog.exact("macos:cgs:257", "g1")->unsupported_reason, "no backend");
}

TEST(SessionCatalog, ClearingStatusRevokesEarlierGrantAndSurvivesReconcile) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({user(257, 501, "alice", true)});
  catalog.set_permission_status("g1", {true, true, true, false});
  EXPECT_TRUE(catalog.set_permission_status("g1", {}));
  EXPECT_EQ(catalog.snapshot().sessions[0].state, SessionState::permission_required);
  // restart_required alone changes the status but not the view: still a change.
  EXPECT_TRUE(catalog.set_permission_status("g1", {false, false, false, true}));
  // A fresh discovery of the same incarnation keeps the adjustment.
  EXPECT_FALSE(catalog.reconcile({user(257, 501, "alice", true)}));
  EXPECT_EQ(catalog.snapshot().sessions[0].state, SessionState::permission_required);
}

TEST(SessionCatalog, PermissionStatusOnlyForUserSessionsOnTheConsole) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({login_window(1, true), user(257, 501, "alice", false)});
  const auto before = catalog.revision();
  EXPECT_FALSE(catalog.set_permission_status("g1", {true, true, true, false}));
  EXPECT_FALSE(catalog.set_permission_status("g2", {true, true, true, false}));
  EXPECT_FALSE(catalog.set_permission_status("nope", {true, true, true, false}));
  EXPECT_FALSE(catalog.permission_status("g1").has_value());
  EXPECT_FALSE(catalog.permission_status("g2").has_value());
  EXPECT_EQ(catalog.revision(), before);
}

TEST(SessionCatalog, AgentState) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({user(257, 501, "alice", true)});
  const auto r = catalog.revision();
  EXPECT_FALSE(catalog.set_agent_state("g1", AgentState::stopped));
  EXPECT_FALSE(catalog.set_agent_state("g9", AgentState::starting));
  EXPECT_TRUE(catalog.set_agent_state("g1", AgentState::starting));
  EXPECT_FALSE(catalog.set_agent_state("g1", AgentState::starting));
  EXPECT_EQ(catalog.revision(), r + 1);
  EXPECT_EQ(catalog.snapshot().sessions[0].agent_state, AgentState::starting);
}

TEST(SessionCatalog, RmmTarget) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({login_window(1, true), user(257, 501, "alice", false)});
  EXPECT_FALSE(catalog.rmm_target(std::string("macos:cgs:1"), std::nullopt).has_value());
  EXPECT_FALSE(
      catalog.rmm_target(std::nullopt, std::nullopt).has_value());  // nobody on the console
  EXPECT_EQ(catalog.rmm_target(std::string("macos:cgs:257"), std::nullopt)->view.username, "alice");
  EXPECT_TRUE(catalog.rmm_target(std::string("macos:cgs:257"), std::string("g2")).has_value());
  EXPECT_FALSE(catalog.rmm_target(std::string("macos:cgs:257"), std::string("g1")).has_value());
  EXPECT_FALSE(catalog.rmm_target(std::string("macos:cgs:9"), std::nullopt).has_value());

  catalog.reconcile({login_window(1, false), user(257, 501, "alice", true)});
  EXPECT_EQ(catalog.rmm_target(std::nullopt, std::nullopt)->view.os_session_id, "macos:cgs:257");
  EXPECT_FALSE(catalog.rmm_target(std::nullopt, std::string("other")).has_value());
}

TEST(SessionCatalog, RegistrationTargetPrefersTheConsole) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile(
      {user(100, 501, "off", false), user(300, 502, "on", true), user(400, 503, "later", true)});
  EXPECT_EQ(catalog.registration_target()->view.username, "on");

  catalog.reconcile(
      {user(100, 501, "off", false), user(300, 502, "locked", true, SessionState::locked)});
  EXPECT_EQ(catalog.registration_target()->view.username, "off");

  // Only a locked user session on the console: the console user session.
  catalog.reconcile({user(300, 502, "locked", true, SessionState::locked)});
  EXPECT_EQ(catalog.registration_target()->view.username, "locked");

  catalog.reconcile({login_window(1, true)});
  EXPECT_FALSE(catalog.registration_target().has_value());
}

TEST(SessionCatalog, QuickTarget) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile({login_window(1, true)});
  EXPECT_EQ(catalog.quick_target()->view.os_session_id, "macos:cgs:1");
  catalog.reconcile({login_window(1, false)});
  EXPECT_FALSE(catalog.quick_target().has_value());
  catalog.reconcile({login_window(1, true), user(257, 501, "alice", true)});
  EXPECT_EQ(catalog.quick_target()->view.username, "alice");
  catalog.reconcile({});
  EXPECT_FALSE(catalog.quick_target().has_value());
}

TEST(SessionCatalog, PermissionTarget) {
  SessionCatalog catalog = counting_catalog();
  catalog.reconcile(
      {user(100, 499, "low", true), user(200, 501, "new", true, SessionState::discovered)});
  EXPECT_FALSE(catalog.permission_target().has_value());

  catalog.reconcile({user(100, 499, "low", true), user(300, 501, "alice", true)});
  const auto target = catalog.permission_target();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->view.username, "alice");
  // A session whose view shows permission_required is still the target.
  catalog.set_permission_status(target->view.os_session_generation, {});
  EXPECT_EQ(catalog.permission_target()->view.username, "alice");
}

TEST(SessionCatalog, RevisionSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  SessionCatalog catalog = counting_catalog();
  catalog.set_revision_for_tests(kMax - 1);
  EXPECT_TRUE(catalog.reconcile({user(257, 501, "alice", true)}));
  EXPECT_EQ(catalog.revision(), kMax);
  EXPECT_TRUE(catalog.set_agent_state("g1", AgentState::starting));
  EXPECT_TRUE(catalog.set_permission_status("g1", {true, true, true, false}));
  EXPECT_TRUE(catalog.reconcile({}));
  EXPECT_EQ(catalog.revision(), kMax);
  EXPECT_EQ(catalog.snapshot().revision, kMax);
}

TEST(SessionView, JsonHasThirteenKeysInOrder) {
  SessionView v;
  v.os_session_id = "macos:cgs:257";
  v.os_session_generation = "0b7c6b57-6a35-4c8e-9a0e-1f0c2d3e4f50";
  v.username = "alice";
  v.display_name = "Alice \"A\" \\ \x01";
  v.protocol = "console";
  v.state = SessionState::permission_required;
  v.agent_state = AgentState::authenticated;
  v.on_console = true;
  v.capabilities = {"audio", "clipboard"};
  EXPECT_EQ(pelm_service::state::to_json(v),
            R"({"os_session_id":"macos:cgs:257",)"
            R"("os_session_generation":"0b7c6b57-6a35-4c8e-9a0e-1f0c2d3e4f50",)"
            R"("username":"alice","domain":"","display_name":"Alice \"A\" \\ \u0001",)"
            R"("protocol":"console","state":"permission_required",)"
            R"("agent_state":"authenticated","on_console":true,"login":false,)"
            R"("wayland":false,"capabilities":["audio","clipboard"],"available_roles":[]})");
}

TEST(SessionState, TextsInCodeOrder) {
  const char* names[] = {"discovered",     "available",           "locked",      "login_screen",
                         "secure_desktop", "disconnected",        "not_console", "logging_out",
                         "gone",           "permission_required", "degraded",    "unsupported"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(pelm_service::protocol::to_string(static_cast<SessionState>(i)), names[i]);
  }
  const char* agents[] = {"stopped", "starting", "authenticated", "failed"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pelm_service::state::to_string(static_cast<AgentState>(i)), agents[i]);
  }
}

}  // namespace
