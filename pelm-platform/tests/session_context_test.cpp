// The session context from fixture facts: the unknown-value rules, the
// session list fallback, id matching and the console-session rule.
#include <gtest/gtest.h>

#include <memory>

#include "linux-host/facilities/logind/session_facts.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_session_facts.hpp"
#include "pelm-platform/src/mac/session_context.hpp"

namespace {

namespace facts = linux_host::session_facts;
using pelm_platform::mac::console_session_rule;
using pelm_platform::mac::SessionContext;

facts::SessionRow row(std::int64_t session, std::int64_t uid, std::int64_t audit, bool on_console,
                      bool login_done) {
  return facts::SessionRow{
      {"kCGSSessionIDKey", session},          {"kCGSSessionUserIDKey", uid},
      {"kCGSSessionAuditIDKey", audit},       {"kCGSSessionOnConsoleKey", on_console},
      {"kCGSessionLoginDoneKey", login_done},
  };
}

class SessionFacts : public ::testing::Test {
 protected:
  SessionContext with(facts::FixtureSessionFacts::Values v) {
    linux_host::session::replace_for_tests([&](auto& f) {
      f.session_facts = std::make_shared<facts::FixtureSessionFacts>(std::move(v));
    });
    return SessionContext::current();
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) { f.session_facts = nullptr; });
  }
};

TEST_F(SessionFacts, AConsoleUserSession) {
  const SessionContext c =
      with({.euid = 501, .audit_session = 100007, .current = row(257, 501, 100007, true, true)});
  EXPECT_EQ(c, (SessionContext{257, 100007, 501, true, true, false, true, true}));
  EXPECT_TRUE(c.matches("macos:cgs:257"));
  for (const char* bad : {"macos:cgs:+257", "macos:cgs:", "macos:cgs:25a", "macos:cgs:257 ",
                          "macos:cgs:258", "macos:uid:501", "macos:cgs:99999999999999999999"}) {
    EXPECT_FALSE(c.matches(bad)) << bad;
  }
  SessionContext negative = c;
  negative.cgs_session = -3;
  EXPECT_TRUE(negative.matches("macos:cgs:-3")) << "session ids are signed";
  EXPECT_TRUE(c.service_ui_session_matches("macos:uid:501"));
  EXPECT_FALSE(c.service_ui_session_matches("macos:uid:502"));
  EXPECT_FALSE(c.service_ui_session_matches("macos:uid:4294967797")) << "above 32 bits";
}

TEST_F(SessionFacts, FactsThatLeaveTheContextUnknownOrUnbound) {
  struct Case {
    const char* name;
    facts::FixtureSessionFacts::Values values;
    SessionContext expected;
  };
  facts::SessionRow logging_out = row(257, 501, 100007, true, true);
  logging_out["kCGSSessionIsLoggingOutKey"] = true;
  facts::SessionRow wrong_types = row(257, 501, 100007, true, true);
  wrong_types["kCGSessionLoginDoneKey"] = std::string("yes");
  facts::SessionRow numeric_flags = row(257, 501, 100007, true, true);
  numeric_flags["kCGSessionLoginDoneKey"] = std::int64_t{1};
  numeric_flags["kCGSSessionOnConsoleKey"] = std::int64_t{0};
  const Case cases[] = {
      {"a system account",
       {.euid = 300, .audit_session = 100007, .current = row(257, 300, 100007, true, true)},
       SessionContext{}},
      {"no audit session",
       {.euid = 501, .current = row(257, 501, 100007, true, true)},
       SessionContext{}},
      {"logging out",
       {.euid = 501, .audit_session = 100007, .current = logging_out},
       SessionContext{257, 100007, 501, false, true, false, true, false}},
      {"another audit session",
       {.euid = 501, .audit_session = 9, .current = row(257, 501, 100007, true, true)},
       SessionContext{257, 9, 501, false, true, false, true, false}},
      {"login done not a flag",
       {.euid = 501, .audit_session = 100007, .current = wrong_types},
       SessionContext{257, 100007, 501, false, false, false, true, false}},
      {"numbers as flags",
       {.euid = 501, .audit_session = 100007, .current = numeric_flags},
       SessionContext{257, 100007, 501, true, true, false, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.values), c.expected) << c.name;
  EXPECT_FALSE(with(cases[0].values).matches("macos:cgs:257"));
}

TEST_F(SessionFacts, TheLoginWindow) {
  const SessionContext c =
      with({.euid = 0, .audit_session = 55, .current = row(300, 88, 55, true, false)});
  EXPECT_TRUE(c.login_window);
  EXPECT_TRUE(c.valid);
  EXPECT_TRUE(c.matches("macos:cgs:300"));
  EXPECT_FALSE(c.service_ui_session_matches("macos:uid:88"));
  EXPECT_FALSE(console_session_rule(c, c)) << "no permission requests at the login window";
}

TEST_F(SessionFacts, WithoutASessionIdTheListDecides) {
  facts::SessionRow no_id = row(257, 501, 100007, true, true);
  no_id.erase("kCGSSessionIDKey");
  std::vector<facts::SessionListElement> list = {row(12, 502, 100007, true, true),
                                                 row(13, 501, 100007, false, true), std::nullopt,
                                                 row(14, 501, 4, true, true)};
  const SessionContext one =
      with({.euid = 501, .audit_session = 100007, .current = no_id, .list = list});
  EXPECT_EQ(one, (SessionContext{13, 100007, 501, true, true, false, false, true}));

  list.push_back(row(15, 501, 100007, true, true));
  const SessionContext two =
      with({.euid = 501, .audit_session = 100007, .current = no_id, .list = list});
  EXPECT_EQ(two, (SessionContext{-1, 100007, 0, false, false, false, false, false}))
      << "two matches leave it unknown";

  const SessionContext login =
      with({.euid = 0,
            .audit_session = 55,
            .list = std::vector<facts::SessionListElement>{row(300, 88, 55, true, false)}});
  EXPECT_EQ(login, (SessionContext{300, 55, 88, true, false, true, true, true}));
}

TEST(ConsoleSessionRule, TheLaunchSessionMustStillBeOnTheConsole) {
  const SessionContext launch{257, 100007, 501, true, true, false, true, true};
  EXPECT_TRUE(console_session_rule(launch, launch));
  EXPECT_TRUE(launch.permission_ui_session_matches(launch, "macos:cgs:257"));
  EXPECT_TRUE(launch.permission_ui_session_matches(launch, "macos:uid:501"));
  EXPECT_FALSE(launch.permission_ui_session_matches(launch, "macos:uid:502"));
  SessionContext switched = launch;
  switched.on_console = false;  // fast user switching
  EXPECT_FALSE(console_session_rule(launch, switched));
  EXPECT_FALSE(launch.permission_ui_session_matches(switched, "macos:cgs:257"));
  SessionContext other = launch;
  other.cgs_session = 258;
  EXPECT_FALSE(console_session_rule(launch, other));
  SessionContext low_uid = launch;
  low_uid.uid = 499;
  EXPECT_FALSE(console_session_rule(low_uid, low_uid));
}

}  // namespace
