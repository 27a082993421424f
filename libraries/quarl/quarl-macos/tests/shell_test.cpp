#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::shell::ShellSurfaceKind;

constexpr std::string_view kShellFixture = R"({
  "trusted": true,
  "window_list": [
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 5, "kCGWindowOwnerName": "Zeta"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 3, "kCGWindowOwnerName": "Alpha"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 3, "kCGWindowOwnerName": "Alpha"},
    {"kCGWindowLayer": 20, "kCGWindowOwnerPID": 4, "kCGWindowOwnerName": "Dock"},
    {"kCGWindowLayer": 20, "kCGWindowOwnerPID": 6, "kCGWindowOwnerName": "Dock"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 8, "kCGWindowOwnerName": "Finder"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 9, "kCGWindowOwnerName": "Broken"}
  ],
  "focused_application": 5,
  "apps": [
   {"pid": 5, "id": "app5", "attrs": {"AXRole": "AXApplication", "AXTitle": "zeta-bin",
      "AXMenuBar": {"element": "mb5"}, "AXExtrasMenuBar": {"element": "extras5"}},
    "children": [
     {"id": "mb5", "attrs": {"AXRole": "AXMenuBar"}},
     {"id": "extras5", "attrs": {"AXRole": "AXMenuBar"}, "children": [
       {"id": "menu_shared", "attrs": {"AXRole": "AXMenu", "AXPosition": {"point": [0, 0]},
                                       "AXSize": {"size": [50, 80]}}}]}]},
   {"pid": 3, "id": "app3", "attrs": {"AXRole": "AXApplication",
      "AXExtrasMenuBar": {"element": "extras3"}},
    "children": [
     {"id": "extras3", "attrs": {"AXRole": "AXMenuBar", "AXShownMenu": {"element": "menu_shared"},
                                  "AXVisibleChildren": {"elements": ["item3"]}},
      "children": [
       {"id": "item3", "attrs": {"AXRole": "AXMenuBarItem", "AXTitle": "Wifi"}},
       {"id": "menu_child", "attrs": {"AXRole": "AXMenu", "AXPosition": {"point": [1, 1]},
                                      "AXSize": {"size": [10, 10]}}},
       {"id": "hidden_menu", "attrs": {"AXRole": "AXMenu", "AXHidden": true,
                                       "AXPosition": {"point": [1, 1]}, "AXSize": {"size": [10, 10]}}},
       {"id": "flat_menu", "attrs": {"AXRole": "AXMenu", "AXPosition": {"point": [1, 1]},
                                     "AXSize": {"size": [10, 0]}}}]}]},
   {"pid": 4, "id": "dock", "attrs": {"AXRole": "AXApplication", "AXTitle": "dock-bin"}},
   {"pid": 6, "id": "dock2", "attrs": {"AXRole": "AXApplication"}},
   {"pid": 8, "id": "finder", "attrs": {"AXRole": "AXApplication"}, "children": [
     {"id": "spaced", "attrs": {"AXRole": "AXScrollArea", "AXDescription": "desktop "}},
     {"id": "desk", "attrs": {"AXRole": "AXScrollArea", "AXDescription": "DeskTop"}}]},
   {"pid": 9, "id": "app9", "attrs": {"AXRole": "AXApplication",
      "AXExtrasMenuBar": {"element": "extras9"}},
    "children": [{"id": "extras9", "attrs": {"AXRole": "AXWindow"},
                  "settable": {"AXMinimized": -25204}}]}
  ]
})";

class ShellTest : public ProviderTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(kShellFixture)); }
  std::vector<std::string> list() {
    auto surfaces = provider->list_shell_surfaces();
    if (!surfaces) return {"error: " + surfaces.error().to_string()};
    std::vector<std::string> out;
    for (const auto& [kind, record] : *surfaces) {
      out.push_back(std::string(quarl_core::shell::to_string(kind)) + " " +
                    std::to_string(record.pid.value_or(0)) + " " + record.name.value_or("-"));
    }
    return out;
  }
};

TEST_F(ShellTest, FiveBlocksInOrder) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(list(), (std::vector<std::string>{
                        "menu_bar 5 Zeta", "status_items 3 Alpha", "status_items 5 Zeta",
                        "dock 4 Dock", "desktop 8 DeskTop", "flyout 3 Alpha", "flyout 3 Alpha"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("status-item surface snapshot failed for pid 9: Platform { code: -25204"),
            std::string::npos)
      << err;
  // Reads ran under the short time-out, set back afterwards.
  std::vector<std::string> timeouts;
  for (const sys::Change& c : sys::changes()) {
    if (c.node == "app3" && c.kind == "timeout") timeouts.push_back(json_text(c.value));
  }
  EXPECT_EQ(timeouts, (std::vector<std::string>{"0.25", "0.0", "0.25", "0.0"}));
}

TEST_F(ShellTest, MenuBarReadFailures) {
  sys::set_node_attribute("app5", "AXMenuBar", nullptr);
  std::vector<std::string> without = list();
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(without.front(), "status_items 3 Alpha");
  load(std::string(kShellFixture)
           .replace(kShellFixture.find(R"("id": "app5", )"), 14,
                    R"("id": "app5", "errors": {"AXMenuBar": -25211}, )"));
  EXPECT_EQ(list(), (std::vector<std::string>{
                        "error: Platform error (-25211): AXUIElementCopyAttributeValue(AXMenuBar) "
                        "failed on the frontmost application (pid 5)"}));
  load(R"({"trusted": true, "window_list": [{"kCGWindowLayer": 0}]})");
  EXPECT_EQ(list(), (std::vector<std::string>{
                        "error: Platform error (-1): CGWindowListCopyWindowInfo listed no "
                        "processes; cannot enumerate shell surfaces"}));
}

}  // namespace
}  // namespace quarl_macos::testing
