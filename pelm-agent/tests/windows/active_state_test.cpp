// Whether this application is the active one, as the controllers ask it:
// the toolkit's own answer for our windows, never a fixed value.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>
#include <thread>

#include "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp"
#include "pelm-agent/src/ui/platform.hpp"

namespace pelm_agent::ui::testing {
namespace {

TEST(ApplicationActive, FollowsTheActivationOfOurWindow) {
  auto ui = create_launcher_ui();
  ASSERT_TRUE(ui.has_value()) << ui.error();
  auto platform = system_platform();
  // What a new prompt does: the window comes to the front and takes the focus.
  ui->window->raise();
  EXPECT_TRUE(QTest::qWaitFor([&] { return platform->application_is_active(); }, 5000))
      << "an activated window of ours leaves the application inactive";
  // Off the UI thread the answer is false.
  bool off_thread = true;
  std::thread([&] { off_thread = platform->application_is_active(); }).join();
  EXPECT_FALSE(off_thread);
  // (The offscreen platform of these tests keeps the application active
  // after a hide; on X11 the focus leaving our windows makes it inactive.)
  ui->window->hide();
}

}  // namespace
}  // namespace pelm_agent::ui::testing
