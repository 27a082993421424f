// The accessibility workers of the real executable, and the provider of the
// accessibility library, against GTK applications on a private desktop: a
// private X server here, and in a PID namespace of its own (so that nothing
// outlives the test) a private session bus with the accessibility bus, the
// applications, window managers and workers, driven by desktop_driver.py
// and window_driver.py.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/src/process/process.hpp"

namespace linux_host::accessibility {
namespace {

namespace process = pelm_base::process;

// Runs a driver with its arguments on a private X server, in a PID
// namespace of its own, and checks that it ends well and says `passed`.
void drive(std::vector<std::string> driver, const std::string& passed) {
  std::string why;
  auto server = display::testing::XvfbServer::start(1024, 768, &why);
  ASSERT_TRUE(server.has_value()) << why;
  std::vector<std::string> args = {"--pid", "--fork", "--kill-child", "--mount-proc",
                                   "/usr/bin/python3"};
  args.insert(args.end(), driver.begin(), driver.end());
  process::Command cmd("/usr/bin/unshare");
  cmd.args(std::move(args));
  cmd.env("DISPLAY", server->display_name()).timeout(std::chrono::seconds(170));
  auto r = process::run(cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code(), 0) << r->out << r->err;
  EXPECT_NE(r->out.find(passed), std::string::npos) << r->out << r->err;
}

TEST(DesktopAccessibility, TheWorkersFindClickTypeAndListAGtkApplication) {
  drive({PELM_DESKTOP_DRIVER, PELM_ZEDEVIV_BINARY, PELM_PROBE_APP, PELM_PROVIDER_PROBE},
        "desktop steps passed");
}

// The provider's window and control actions against a GTK application:
// under openbox, with no window manager, and under one that ignores every
// request (window_driver.py has the steps).
TEST(DesktopAccessibility, WindowAndControlActionsActAndReadBackOrFailWithoutAWindowManager) {
  drive({PELM_WINDOW_DRIVER, PELM_PROVIDER_PROBE, PELM_WINDOW_MANAGER, PELM_WINDOW_APP},
        "window steps passed");
}

}  // namespace
}  // namespace linux_host::accessibility
