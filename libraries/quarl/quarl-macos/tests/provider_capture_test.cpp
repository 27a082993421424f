#include <gtest/gtest.h>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"
#include "linux-host/desktop/screen_capture.hpp"

namespace quarl_macos::testing {
namespace {

namespace sc = linux_host::screen_capture;
using quarl_core::element::ElementData;
using quarl_core::provider::WindowCaptureError;

constexpr std::string_view kProviderCaptureFixture = R"({
  "trusted": true,
  "window_list": [{"kCGWindowLayer": 0, "kCGWindowOwnerPID": 40, "kCGWindowOwnerName": "Paint"}],
  "apps": [{"pid": 40, "id": "app", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "win", "window_id": 77, "attrs": {"AXRole": "AXWindow", "AXTitle": "Canvas",
                                              "AXMinimized": false},
     "children": [{"id": "btn", "attrs": {"AXRole": "AXButton", "AXTitle": "Brush"}}]},
    {"id": "mini", "window_id": 78, "attrs": {"AXRole": "AXWindow", "AXTitle": "Small",
                                               "AXMinimized": true}}]}]
})";

class ProviderCaptureTest : public AxTest {
 protected:
  void SetUp() override {
    AxTest::SetUp();
    load(kProviderCaptureFixture);
    sc::Fixture screen;
    sc::ContentWindow window;
    window.window_id = 77;
    window.owner_pid = 40;
    window.frame = {10, 20, 30, 40};
    window.filter_scale = 2.0;
    screen.content = sc::ShareableContent{{window}, {}};
    sc::set_fixture(screen);
    auto created = ax::MacOSProvider::create();
    ASSERT_TRUE(created.has_value());
    provider = *created;
    auto app = provider->app_by_pid(40);
    ASSERT_TRUE(app.has_value());
    auto windows = provider->get_children(&*app);
    ASSERT_TRUE(windows.has_value() && windows->size() == 2);
    win = (*windows)[0];
    mini = (*windows)[1];
  }
  void TearDown() override {
    sc::reset();
    provider.reset();
    EXPECT_EQ(leaked(), 0);
  }
  std::shared_ptr<ax::MacOSProvider> provider;
  ElementData win;
  ElementData mini;
};

TEST_F(ProviderCaptureTest, CapturesTheWindowBehindARecord) {
  auto shot = provider->capture_window(win, false);
  ASSERT_TRUE(shot.has_value()) << quarl_core::provider::to_string(shot.error());
  EXPECT_EQ(shot->width, 60u);
  EXPECT_EQ(shot->height, 80u);
  EXPECT_EQ(shot->x, 10);
  EXPECT_EQ(shot->frame_height, 40u);
  EXPECT_EQ(shot->pixels.size(), 60u * 80u * 4u);
  EXPECT_TRUE(shot->geometry_exact);
}

TEST_F(ProviderCaptureTest, RefusalsBeforeAndFromTheCapture) {
  auto children = provider->get_children(&win);
  ASSERT_TRUE(children.has_value() && children->size() == 1);
  EXPECT_EQ(provider->capture_window(children->front(), false).error(),
            WindowCaptureError::WindowUnavailable);
  EXPECT_EQ(provider->capture_window(mini, false).error(), WindowCaptureError::WindowMinimized);
  ElementData stale = win;
  stale.handle = 0;
  EXPECT_EQ(provider->capture_window(stale, false).error(), WindowCaptureError::StaleRef);
  sc::update_fixture([](sc::Fixture& f) { f.screen_capture_access = false; });
  EXPECT_EQ(provider->capture_window(win, false).error(),
            WindowCaptureError::CapturePermissionDenied);
  // A window whose application quit no longer reads as a window.
  sys::destroy_node("win");
  sc::update_fixture([](sc::Fixture& f) { f.screen_capture_access = true; });
  EXPECT_EQ(provider->capture_window(win, false).error(), WindowCaptureError::WindowUnavailable);
}

}  // namespace
}  // namespace quarl_macos::testing
