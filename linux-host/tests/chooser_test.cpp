// The session's chooser: what it hands out on a desktop of the X server, its
// seam, through which a test puts a facility of its own in place until it
// sets it back, and what it tells the accessibility backend of the desktop.
#include "linux-host/session/chooser.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "linux-host/desktop/screen_capture.hpp"
#include "linux-host/facilities/atspi/ax_system.hpp"
#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/facilities/x11/xtest_poster.hpp"
#include "linux-host/test_doubles/fixture_displays.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/recording_poster.hpp"
#include "linux-host/test_doubles/xvfb.hpp"

namespace {

namespace session = linux_host::session;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;

TEST(Chooser, AFacilityPutInPlaceIsHandedOutUntilItIsSetBack) {
  auto poster = std::make_shared<linux_host::input::RecordingPoster>();
  auto displays = std::make_shared<linux_host::display::FixtureDisplays>();
  auto power = std::make_shared<linux_host::power::FixturePower>();
  session::replace_for_tests([&](session::Facilities& f) {
    f.poster = poster;
    f.displays = displays;
    f.power = power;
  });
  EXPECT_EQ(linux_host::input::system_poster(), poster);
  EXPECT_EQ(linux_host::display::system(), displays);
  EXPECT_EQ(linux_host::power::system(), power);

  // One set back is chosen afresh, and kept; the others stay in place.
  session::replace_for_tests([](session::Facilities& f) { f.poster = nullptr; });
  const auto chosen = linux_host::input::system_poster();
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen, poster);
  EXPECT_EQ(linux_host::input::system_poster(), chosen);
  EXPECT_EQ(linux_host::display::system(), displays);
  EXPECT_EQ(linux_host::power::system(), power);

  session::replace_for_tests([](session::Facilities& f) { f = {}; });
  EXPECT_NE(linux_host::display::system(), displays);
  EXPECT_NE(linux_host::power::system(), power);
}

TEST(Chooser, AnX11DesktopIsServedByTheXServersLayers) {
  if (session::wayland_desktop()) GTEST_SKIP() << "this process's own session is a Wayland one";
  EXPECT_EQ(session::wayland_backend(), session::Backend::none);
  session::replace_for_tests([](session::Facilities& f) { f = {}; });
  EXPECT_NE(dynamic_cast<linux_host::input::XTestPoster*>(linux_host::input::system_poster().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<linux_host::display::X11Displays*>(linux_host::display::system().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<linux_host::power::LogindPower*>(linux_host::power::system().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<linux_host::admin_prompt::PkexecPrompt*>(
                linux_host::admin_prompt::system_prompt().get()),
            nullptr);
  EXPECT_FALSE(linux_host::screen_capture::unplaced_windows());

  // The power assertions' declared user activity wakes the X server's
  // display; without a server it fails.
  std::string why;
  auto server = XvfbServer::start(64, 48, &why);
  ASSERT_TRUE(server) << why;
  std::uint32_t id = 0;
  {
    DisplayEnv env(server->display_name());
    EXPECT_EQ(linux_host::power::system()->declare_user_activity("test", 1, id), 0);
    EXPECT_EQ(linux_host::power::system()->release(id), 0);
  }
  DisplayEnv none(":64998");
  EXPECT_EQ(linux_host::power::system()->declare_user_activity("test", 1, id),
            linux_host::power::kReturnError);
}

// The accessibility backend asks whether the desktop has windows of no known
// place, and may ask before anything else of the chooser is used (a window
// list is the first thing the accessibility library reads): it must still be
// given the chooser's decision, the same as the chooser's capture, and kept
// when the environment changes afterwards. The decision is made once per
// process, so each case runs in a process of its own, this test's program
// run afresh, with no X server and no accessibility bus.
struct AskedFirstCase {
  const char* name;
  const char* session_type;  // nullptr: unset
  bool unplaced;
};

const std::vector<AskedFirstCase>& asked_first_cases() {
  static const std::vector<AskedFirstCase> cases = {
      {"a Wayland session", "wayland", true},
      {"an X11 session", "x11", false},
      {"a session of no type", nullptr, false},
  };
  return cases;
}

// The variable that names the case a process run afresh is to check.
constexpr const char* kAskedFirstCase = "PELM_TEST_CHOOSER_ASKED_FIRST_CASE";

// What a case's process found wrong, one bit each.
enum AskedFirstWrong : int {
  kWindowList = 1,
  kAnswer = 2,
  kCapture = 4,
  kKept = 8,
};

int check_asked_first(const AskedFirstCase& c) {
  ::unsetenv("XDG_SESSION_ID");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("PELM_AX_FIXTURE");
  if (c.session_type != nullptr) {
    ::setenv("XDG_SESSION_TYPE", c.session_type, 1);
  } else {
    ::unsetenv("XDG_SESSION_TYPE");
  }
  // A process in a logind session of its own is of that session's type,
  // whatever the variable says: the hand-over is checked against that.
  bool unplaced = c.unplaced;
  if (const auto id = linux_host::sessions::own_session_id()) {
    if (const auto s = linux_host::sessions::logind_session(*id)) unplaced = s->type == "wayland";
  }
  int wrong = 0;
  // Without an X server, a desktop that has windows of no known place still
  // lists them (none here); one that has none lists nothing.
  const auto list = linux_host::accessibility::window_list_copy(0, 0);
  if ((list != nullptr) != unplaced) wrong |= kWindowList;
  linux_host::accessibility::release(list);
  if (linux_host::screen_capture::unplaced_windows() != unplaced) wrong |= kAnswer;
  if (linux_host::screen_capture::system_capture().unplaced_windows != unplaced) {
    wrong |= kCapture;
  }
  ::setenv("XDG_SESSION_TYPE", unplaced ? "x11" : "wayland", 1);
  if (linux_host::screen_capture::unplaced_windows() != unplaced) wrong |= kKept;
  return wrong;
}

TEST(Chooser, TheAccessibilityBackendAskedFirstIsGivenTheChoosersDecision) {
  if (const char* which = std::getenv(kAskedFirstCase)) {
    ::_exit(check_asked_first(asked_first_cases().at(std::stoul(which))));
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  for (std::size_t i = 0; i < asked_first_cases().size(); ++i) {
    const AskedFirstCase& c = asked_first_cases()[i];
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(kAskedFirstCase, std::to_string(i).c_str(), 1);
      ::execl("/proc/self/exe", "chooser_test", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "wrong (1: the window list, 2: the answer, 4: the capture's, 8: not kept)";
  }
}

}  // namespace
