// The one logind client: its test-bus switch governs every caller (the
// screen lock, the idle inhibitor), and its failures keep logind's names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "linux-host/facilities/logind/manager.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/logind/session_lock.hpp"
#include "linux-host/test_doubles/fake_logind.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace logind = linux_host::logind;
using linux_host::session_lock::LockError;
using linux_host::session_lock::testing::FakeLogind;

TEST(LogindClient, FailuresKeepLogindsNamesAndSayWhatTheyMean) {
  struct Case {
    const char* name;
    bool refused;
    bool absent;
    const char* text;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.AccessDenied", true, false,
       "LockSession(3): org.freedesktop.DBus.Error.AccessDenied: no"},
      {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", true, false,
       "LockSession(3): org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: no"},
      {"org.freedesktop.DBus.Error.ServiceUnknown", false, true,
       "LockSession(3): org.freedesktop.DBus.Error.ServiceUnknown: no"},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", false, true,
       "LockSession(3): org.freedesktop.DBus.Error.NameHasNoOwner: no"},
      {"org.freedesktop.login1.NoSuchSession", false, false,
       "LockSession(3): org.freedesktop.login1.NoSuchSession: no"},
      {"", false, false, "LockSession(3): no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logind::CallError e{c.name, "no"};
    EXPECT_EQ(e.refused(), c.refused);
    EXPECT_EQ(e.absent(), c.absent);
    EXPECT_EQ(e.text("LockSession(3)"), c.text);
  }
}

// Without the test bus nothing is asked, whichever layer asks.
TEST(LogindClient, WithoutTheTestBusNoCallerReachesTheMachinesLogind) {
  ::unsetenv(logind::kTestSystemBusVariable);
  auto manager = logind::Manager::open();
  ASSERT_FALSE(manager);
  EXPECT_TRUE(manager.error().no_test_bus());

  auto locked = linux_host::session_lock::lock_own_session();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, LockError::Kind::Unsupported);
  EXPECT_EQ(locked.error().text, "no test system bus");

  linux_host::power::LogindPower power;
  std::uint32_t id = 0;
  EXPECT_EQ(power.create_assertion("PreventUserIdleDisplaySleep", 255, "test", id),
            linux_host::power::kReturnError);
}

// With the test bus every caller asks the stand-in: the lock is its answer,
// and an inhibitor, which the stand-in does not offer, fails.
TEST(LogindClient, TheTestBusServesEveryCaller) {
  std::string why;
  auto fake = FakeLogind::start(FakeLogind::Answer::Lock, &why);
  if (!fake) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  EXPECT_TRUE(linux_host::session_lock::lock_own_session());
  EXPECT_EQ(fake->lock_calls(),
            std::vector<std::string>{linux_host::session_lock::own_session_name()});

  auto manager = logind::Manager::open();
  ASSERT_TRUE(manager);
  auto inhibitor = manager->inhibit_idle("ZedeVIV", "test");
  ASSERT_FALSE(inhibitor);
  EXPECT_FALSE(inhibitor.error().refused());
  linux_host::power::LogindPower power;
  std::uint32_t id = 0;
  EXPECT_EQ(power.create_assertion("PreventUserIdleDisplaySleep", 255, "test", id),
            linux_host::power::kReturnError);
}

}  // namespace
