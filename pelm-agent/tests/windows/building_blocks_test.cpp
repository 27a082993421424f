// The shared blocks as these windows place them: the product mark's scaling,
// and one shared spinner angle for the registration window's spinners.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "pelm-agent/src/ui/windows/agent_settings_window.hpp"
#include "pelm-agent/tests/windows/windows_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

class BuildingBlocks : public WindowFixture {
 protected:
  void SetUp() override {
    auto created = AgentSettingsWindow::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    win_ = window_->window();
  }
  void TearDown() override {
    window_.reset();
    WindowFixture::TearDown();
  }
  std::unique_ptr<AgentSettingsWindow> window_;
};

TEST_F(BuildingBlocks, ProductMarkScalesItsStarUniformly) {
  win_->setProperty("current_page", 3);
  show();
  QQuickItem* mark = must("AboutMark");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->width(), 40);
  EXPECT_NEAR(mark->property("k").toDouble(), 40.0 / 24.0, 1e-9);
  const QImage image = grab();
  // The centre is filled, the corners are not, and the top point reaches
  // about y 1.67: lime below it (where the point is over 2 px wide), the
  // card colour above.
  EXPECT_TRUE(near(pixel_of(image, at(mark, 20, 20)), 0xB8FF3E));
  EXPECT_TRUE(near(pixel_of(image, at(mark, 4, 4)), 0x11141A));
  EXPECT_TRUE(near(pixel_of(image, at(mark, 20, 10)), 0xB8FF3E, 60));
  EXPECT_TRUE(near(pixel_of(image, at(mark, 20, 0)), 0x11141A, 8));
  // The header's 19 px mark.
  EXPECT_NEAR(must("HeaderMark")->property("k").toDouble(), 19.0 / 24.0, 1e-9);
}

}  // namespace
}  // namespace pelm_agent::ui::testing
