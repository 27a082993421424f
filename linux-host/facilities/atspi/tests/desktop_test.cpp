// The accessibility workers of the real executable against a GTK application
// on a private desktop: a private X server here, and in a PID namespace of
// its own (so that nothing outlives the test) a private session bus with the
// accessibility bus, the application and the workers, driven by
// desktop_driver.py.
#include <gtest/gtest.h>

#include <chrono>

#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/src/process/process.hpp"

namespace linux_host::accessibility {
namespace {

namespace process = pelm_base::process;

TEST(DesktopAccessibility, TheWorkersFindClickTypeAndListAGtkApplication) {
  std::string why;
  auto server = display::testing::XvfbServer::start(1024, 768, &why);
  ASSERT_TRUE(server.has_value()) << why;
  process::Command cmd("/usr/bin/unshare");
  cmd.args({"--pid", "--fork", "--kill-child", "--mount-proc", "/usr/bin/python3",
            PELM_DESKTOP_DRIVER, PELM_ZEDEVIV_BINARY, PELM_PROBE_APP, PELM_EVENT_PROBE});
  cmd.env("DISPLAY", server->display_name()).timeout(std::chrono::seconds(150));
  auto r = process::run(cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code(), 0) << r->out << r->err;
  EXPECT_NE(r->out.find("desktop steps passed"), std::string::npos) << r->out << r->err;
}

// The provider's window and control actions against a GTK application:
// under openbox, with no window manager, and under one that ignores every
// request (window_driver.py has the steps).
TEST(DesktopAccessibility, WindowAndControlActionsActAndReadBackOrFailWithoutAWindowManager) {
  std::string why;
  auto server = display::testing::XvfbServer::start(1024, 768, &why);
  ASSERT_TRUE(server.has_value()) << why;
  process::Command cmd("/usr/bin/unshare");
  cmd.args({"--pid", "--fork", "--kill-child", "--mount-proc", "/usr/bin/python3",
            PELM_WINDOW_DRIVER, PELM_PROVIDER_PROBE, PELM_WINDOW_MANAGER, PELM_WINDOW_APP});
  cmd.env("DISPLAY", server->display_name()).timeout(std::chrono::seconds(170));
  auto r = process::run(cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code(), 0) << r->out << r->err;
  EXPECT_NE(r->out.find("window steps passed"), std::string::npos) << r->out << r->err;
}

}  // namespace
}  // namespace linux_host::accessibility
