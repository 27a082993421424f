// The window's interface, its height rule and its conditional elements.
#include <QQmlProperty>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

TEST_F(LauncherWindowTest, StartsHiddenWithInitialValues) {
  EXPECT_FALSE(window_->visible());
  EXPECT_EQ(qwin()->title(), "ZedeVIV");
  EXPECT_EQ(qwin()->property("status_line").toString(), "Connecting to the ZedeVIV service...");
  EXPECT_EQ(qwin()->property("content_height").toInt(), 218);
  EXPECT_EQ(must("ContentArea")->height(), 218);
  EXPECT_EQ(qwin()->width(), 480);
  EXPECT_NE(item("IdSpinner"), nullptr);
  EXPECT_EQ(item("CopyButton"), nullptr);
  for (const char* card : {"ConnectionsCard", "InstallCard", "JoinCard", "UnattendedCard",
                           "PermissionsCard", "PromptCard"}) {
    EXPECT_EQ(item(card), nullptr) << card;
  }
}

}  // namespace
}  // namespace pelm_agent::ui::testing
