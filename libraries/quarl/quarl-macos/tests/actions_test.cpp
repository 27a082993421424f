#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/windows.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::element::ElementData;
using quarl_core::error::ErrorKind;
using quarl_core::role::Role;
namespace json = pelm_base::json;
using namespace std::chrono_literals;

constexpr std::string_view kActionsFixture = R"({
  "trusted": true,
  "window_list": [{"kCGWindowLayer": 0, "kCGWindowOwnerPID": 20, "kCGWindowOwnerName": "App"}],
  "apps": [
   {"pid": 20, "id": "app", "attrs": {"AXRole": "AXApplication", "AXFrontmost": false},
    "settable": {"AXFrontmost": true}, "children": [
    {"id": "win", "attrs": {"AXRole": "AXWindow", "AXTitle": "W", "AXMinimized": true,
                            "AXFullScreen": false, "AXMain": true, "AXSize": {"size": [800, 600]},
                            "AXZoomButton": {"element": "zoom"}},
     "settable": {"AXMinimized": true, "AXFullScreen": true, "AXPosition": true, "AXSize": true},
     "actions": ["AXRaise"],
     "children": [
       {"id": "zoom", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXZoomButton"},
        "actions": [{"name": "AXPress",
                     "effects": [{"target": "win", "attrs": {"AXFullScreen": true}}]}]},
       {"id": "closebtn", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXCloseButton"},
        "actions": ["AXPress"]},
       {"id": "btn", "attrs": {"AXRole": "AXButton", "AXTitle": "Go"},
        "actions": ["AXPress", "AXScrollToVisible", {"name": "AXDoThing", "error": -25204},
                    {"name": "AXRefuse", "error": -25206}],
        "settable": {"AXFocused": true, "AXSelected": true}},
       {"id": "cb", "attrs": {"AXRole": "AXCheckBox", "AXTitle": "Box"}, "actions": ["AXPress"]},
       {"id": "field", "attrs": {"AXRole": "AXTextField", "AXTitle": "Field", "AXValue": ""},
        "settable": {"AXValue": true, "AXSelectedText": true, "AXSelectedTextRange": true}},
       {"id": "badfield", "attrs": {"AXRole": "AXTextField", "AXTitle": "Bad"},
        "set_errors": {"AXValue": -25204, "AXSelectedText": -25206}},
       {"id": "row", "attrs": {"AXRole": "AXRow", "AXTitle": "Row", "AXExpanded": false},
        "settable": {"AXExpanded": true}},
       {"id": "plain", "attrs": {"AXRole": "AXGroup", "AXTitle": "Plain"}}]}]},
   {"pid": 21, "id": "app21", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "nofs", "attrs": {"AXRole": "AXWindow", "AXTitle": "N", "AXSize": {"size": [10, 10]},
                             "AXZoomButton": {"element": "zoom21"}},
     "children": [{"id": "zoom21", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXZoomButton"},
                   "actions": ["AXPress"]}]}]},
   {"pid": 22, "id": "app22", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "plainwin", "attrs": {"AXRole": "AXWindow", "AXTitle": "P", "AXFullScreen": false,
                                 "AXSize": {"size": [10, 10]}},
     "settable": {"AXFullScreen": true}},
    {"id": "zoomonly", "attrs": {"AXRole": "AXWindow", "AXTitle": "Z", "AXSize": {"size": [1, 1]},
                                 "AXZoomButton": {"element": "zoom22"}},
     "children": [{"id": "zoom22", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXZoomButton"},
                   "actions": ["AXPress"]}]}]},
   {"pid": 23, "id": "app23", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "stuck", "attrs": {"AXRole": "AXWindow", "AXTitle": "S", "AXFullScreen": true,
                              "AXSize": {"size": [10, 10]}},
     "settable": {"AXFullScreen": true},
     "set_effects": {"AXFullScreen": [{"attrs": {"AXFullScreen": true}}]}}]},
   {"pid": 24, "id": "app24", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "drifting", "attrs": {"AXRole": "AXWindow", "AXTitle": "D", "AXFullScreen": false},
     "sequences": {"AXSize": [{"size": [100.2, 5]}, {"size": [100.2, 5]}, {"size": [100.4, 5]},
                              {"size": [100.6, 5]}]},
     "settable": {"AXFullScreen": true}}]}
  ]
})";

class ActionsTest : public ProviderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(kActionsFixture));
    ax::set_settle_clock(
        {[this] { return now; }, [this](std::chrono::nanoseconds d) { now += d; }});
  }
  void TearDown() override {
    ax::set_settle_clock({});
    ProviderTest::TearDown();
  }
  // The record of the element with fixture id `id`, registered.
  ElementData record(std::string_view id, std::uint32_t pid = 20) {
    ax::Ref e = ax::Ref::adopt(sys::copy_element(id));
    auto r = provider->register_element(e.get(), pid);
    EXPECT_TRUE(r.has_value()) << id;
    return r ? *r : ElementData();
  }
  static std::vector<std::string> changes_of(std::string_view node) {
    std::vector<std::string> out;
    for (const sys::Change& c : sys::changes()) {
      if (c.node != node) continue;
      auto v = json::write(c.value);
      out.push_back(c.kind + " " + c.name + (c.value.is_null() ? "" : "=" + v.value_or("?")));
    }
    return out;
  }
  static std::string text(const quarl_core::provider::Status& s) {
    return s ? "ok" : s.error().to_string();
  }

  std::chrono::nanoseconds now{0};
};

TEST_F(ActionsTest, ElementOperationsSetOrPerformOneThing) {
  ElementData btn = record("btn");
  ElementData field = record("field");
  ElementData row = record("row");
  EXPECT_EQ(text(provider->press(btn)), "ok");
  EXPECT_EQ(text(provider->focus(btn)), "ok");
  EXPECT_EQ(text(provider->blur(btn)), "ok");
  EXPECT_EQ(text(provider->select(btn)), "ok");
  EXPECT_EQ(text(provider->expand(row)), "ok");
  EXPECT_EQ(text(provider->collapse(row)), "ok");
  EXPECT_EQ(text(provider->set_value(field, "hello")), "ok");
  EXPECT_EQ(text(provider->set_numeric_value(field, 2.5)), "ok");
  EXPECT_EQ(text(provider->type_text(field, "typed")), "ok");
  EXPECT_EQ(text(provider->set_text_selection(field, 5, 5)), "ok");
  EXPECT_EQ(text(provider->set_text_selection(field, 7, 3)), "ok");
  EXPECT_EQ(changes_of("btn"),
            (std::vector<std::string>{"action AXPress", "set AXFocused=true", "set AXFocused=false",
                                      "set AXSelected=true"}));
  EXPECT_EQ(changes_of("row"),
            (std::vector<std::string>{"set AXExpanded=true", "set AXExpanded=false"}));
  EXPECT_EQ(changes_of("field"),
            (std::vector<std::string>{"set AXValue=\"hello\"", "set AXValue=2.5",
                                      "set AXSelectedText=\"typed\"",
                                      "set AXSelectedTextRange={\"range\":[5,0]}",
                                      "set AXSelectedTextRange={\"range\":[7,-4]}"}));
}

TEST_F(ActionsTest, ElementOperationFailures) {
  ElementData btn = record("btn");
  ElementData bad = record("badfield");
  ElementData plain = record("plain");
  ElementData stale_button = btn;
  stale_button.handle = 0;
  EXPECT_EQ(text(provider->toggle(stale_button)), "Action toggle not supported on button");
  EXPECT_EQ(text(provider->toggle(record("cb"))), "ok");
  EXPECT_EQ(text(provider->collapse(plain)), "Action collapse not supported on group");
  EXPECT_EQ(text(provider->show_menu(btn)), "Action show_menu not supported on button");
  EXPECT_EQ(text(provider->set_value(bad, "x")),
            "Platform error (-25204): Set AXValue (string) failed");
  EXPECT_EQ(text(provider->type_text(bad, "x")), "Action type_text not supported on text_field");
  EXPECT_EQ(text(provider->set_numeric_value(plain, 1)),
            "Platform error (-25205): Set AXValue (number) failed");
  EXPECT_EQ(provider->press(stale_button).error().kind(), ErrorKind::ElementStale);
}

TEST_F(ActionsTest, ActionsByName) {
  ElementData btn = record("btn");
  ElementData stale = btn;
  stale.handle = 0;
  EXPECT_EQ(text(provider->perform_action(stale, "scroll_into_view")), "ok");
  EXPECT_EQ(text(provider->perform_action(btn, "scroll_to_visible")), "ok");
  EXPECT_EQ(text(provider->perform_action(btn, "AXPress")), "ok");  // the name itself
  EXPECT_EQ(text(provider->perform_action(btn, "show_menu")), text(provider->show_menu(btn)));
  EXPECT_EQ(text(provider->perform_action(btn, "do_thing")), "Platform error (-25204): AXDoThing");
  EXPECT_EQ(text(provider->perform_action(btn, "refuse")), "Action refuse not supported on button");
  EXPECT_EQ(text(provider->perform_action(btn, "nope")), "Action nope not supported on button");
  EXPECT_EQ(provider->perform_action(btn, "move_to").error().kind(), ErrorKind::InvalidActionData);
  EXPECT_EQ(provider->perform_action(btn, "resize_to").error().kind(),
            ErrorKind::InvalidActionData);
  EXPECT_EQ(changes_of("btn"),
            (std::vector<std::string>{"action AXScrollToVisible", "action AXPress"}));
}

TEST_F(ActionsTest, WindowOperations) {
  ElementData win = record("win");
  EXPECT_EQ(text(provider->activate(win)), "ok");
  EXPECT_EQ(changes_of("win"),
            (std::vector<std::string>{"set AXMinimized=false", "action AXRaise"}));
  EXPECT_EQ(changes_of("app"), (std::vector<std::string>{"set AXFrontmost=true"}));
  EXPECT_EQ(text(provider->minimize(win)), "ok");
  EXPECT_EQ(text(provider->move_to(win, -40, 10)), "ok");
  EXPECT_EQ(text(provider->resize_to(win, 640, 480)), "ok");
  EXPECT_EQ(text(provider->close(win)), "ok");
  EXPECT_EQ(changes_of("closebtn"), (std::vector<std::string>{"action AXPress"}));
  const auto w = changes_of("win");
  EXPECT_EQ(
      std::vector<std::string>(w.begin() + 2, w.end()),
      (std::vector<std::string>{"set AXMinimized=true", "set AXPosition={\"point\":[-40.0,10.0]}",
                                "set AXSize={\"size\":[640.0,480.0]}"}));
  ElementData plain = record("plain");
  for (auto* op : {"minimize", "maximize", "restore", "close"}) {
    EXPECT_EQ(text(provider->perform_action(plain, op)),
              std::string("Action ") + op + " not supported on group");
  }
  EXPECT_EQ(text(provider->move_to(plain, 1, 1)), "Action move_to not supported on group");
}

TEST_F(ActionsTest, MaximizeWaitsForAStableFullScreenWindow) {
  ElementData win = record("win");
  EXPECT_EQ(text(provider->maximize(win)), "ok");
  EXPECT_EQ(changes_of("zoom"), (std::vector<std::string>{"action AXPress"}));
  EXPECT_EQ(now, 150ms);  // four equal polls
  // A window that never becomes full screen still succeeds, at the limit.
  now = 0ns;
  EXPECT_EQ(text(provider->maximize(record("nofs", 21))), "ok");
  EXPECT_GE(now, 5s);
  EXPECT_LT(now, 5s + 100ms);
}

TEST_F(ActionsTest, RestoreSettlesOrReportsTheStuckWindow) {
  EXPECT_EQ(text(provider->restore(record("plainwin", 22))), "ok");
  EXPECT_EQ(now, 150ms);
  EXPECT_TRUE(changes_of("plainwin").empty());  // AXFullScreen was already false
  now = 0ns;
  EXPECT_EQ(text(provider->restore(record("zoomonly", 22))), "ok");
  EXPECT_EQ(now, 0ns);
  EXPECT_TRUE(sys::changes().empty());
  // Sizes are compared in whole points: 100.2 and 100.4 agree, 100.6 does not
  // (the record's own reading takes the first size).
  EXPECT_EQ(text(provider->restore(record("drifting", 24))), "ok");
  EXPECT_EQ(now, 250ms);
  now = 0ns;
  EXPECT_EQ(text(provider->restore(record("stuck", 23))),
            "Platform error (-9998): restore did not settle within 5s on a window: the window set "
            "never reported a stable non-fullscreen state after the clear, so the window is still "
            "zoomed");
  EXPECT_GE(now, 5s);
}

TEST_F(ActionsTest, FlagReadsThatFailAreUnknownNotFalse) {
  sys::set_node_attribute("win", "AXMinimized", json::Value(true));
  ax::Ref win = ax::Ref::adopt(sys::copy_element("win"));
  auto read = ax::read_optional_flag(win.get(), "AXNothing", "restore", Role::Window);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::nullopt);
  ax::Ref plain = ax::Ref::adopt(sys::copy_element("plain"));
  EXPECT_EQ(ax::read_optional_flag(plain.get(), "AXTitle", "restore", Role::Group).value(), false);
  sys::throw_on_next_call("copy_attribute_value");
  auto failed = ax::clear_flag_if_set(win.get(), "AXMinimized", "activate", Role::Window);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "Platform error (-9999): AXMinimized read failed while running activate on a window "
            "(AXError -9999); the state is unknown, not false");
  auto cleared = ax::clear_flag_if_set(win.get(), "AXMinimized", "activate", Role::Window);
  EXPECT_EQ(cleared.value(), true);
  ax::Ref system = ax::Ref::adopt(safe_ax_create_system_wide());
  EXPECT_EQ(ax::application_of(system.get(), "activate", Role::Window).error().to_string(),
            "Platform error (-25201): AXUIElementGetPid failed (AXError -25201) while running "
            "activate on a window");
}

}  // namespace
}  // namespace quarl_macos::testing
