// The session's chooser: what it hands out on a desktop of the X server, and
// its seam, through which a test puts a facility of its own in place until
// it sets it back.
#include "linux-host/session/chooser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "linux-host/desktop/screen_capture.hpp"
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

}  // namespace
