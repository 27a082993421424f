#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/probes.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"

namespace quarl_macos::testing {
namespace {

using ax::Ref;
using quarl_core::element::CheckState;
using quarl_core::element::ElementData;
using quarl_core::element::Rect;
using quarl_core::role::Role;
namespace json = pelm_base::json;

constexpr std::string_view kReadFixture = R"({
  "trusted": true,
  "apps": [{"pid": 3, "id": "app", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "empty_title", "attrs": {"AXRole": "AXButton", "AXTitle": "", "AXDescription": "Desc"}},
    {"id": "save", "attrs": {"AXRole": "AXButton", "AXDescription": "Save"}},
    {"id": "save_help", "attrs": {"AXRole": "AXButton", "AXDescription": "Save", "AXHelp": "Saves"}},
    {"id": "hello", "attrs": {"AXRole": "AXStaticText", "AXValue": "Hello"}},
    {"id": "cb_1", "attrs": {"AXRole": "AXCheckBox", "AXValue": 1}},
    {"id": "cb_2", "attrs": {"AXRole": "AXCheckBox", "AXValue": 2}},
    {"id": "cb_0", "attrs": {"AXRole": "AXCheckBox", "AXValue": 0}},
    {"id": "cb_5", "attrs": {"AXRole": "AXRadioButton", "AXValue": 5}},
    {"id": "cb_07", "attrs": {"AXRole": "AXCheckBox", "AXValue": 0.7}},
    {"id": "cb_s1", "attrs": {"AXRole": "AXCheckBox", "AXValue": "1"}},
    {"id": "cb_s0", "attrs": {"AXRole": "AXCheckBox", "AXValue": "0"}},
    {"id": "cb_true", "attrs": {"AXRole": "AXCheckBox", "AXValue": true}},
    {"id": "cb_none", "attrs": {"AXRole": "AXCheckBox"}},
    {"id": "switch", "attrs": {"AXRole": "AXCheckBox", "AXSubrole": "AXSwitch", "AXValue": 1},
     "actions": ["AXPress"]},
    {"id": "slider", "attrs": {"AXRole": "AXSlider", "AXValue": 50, "AXMinValue": 0,
                               "AXMaxValue": "100"}},
    {"id": "num_field", "attrs": {"AXRole": "AXTextField", "AXValue": 50}},
    {"id": "spaced", "attrs": {"AXRole": "AXTextField", "AXValue": " 42 "}},
    {"id": "b1", "attrs": {"AXRole": "AXGroup", "AXPosition": {"point": [10.7, -3.2]},
                           "AXSize": {"size": [100.9, 0]}}},
    {"id": "b2", "attrs": {"AXRole": "AXGroup", "AXPosition": {"point": [1, 1]},
                           "AXSize": {"size": [0, 0]}}},
    {"id": "b3", "attrs": {"AXRole": "AXGroup", "AXSize": {"size": [5, 5]}}},
    {"id": "b4", "attrs": {"AXRole": "AXGroup", "AXPosition": {"point": [1e12, -1e12]},
                           "AXSize": {"size": [-5, 5e12]}}},
    {"id": "dialog_sub", "attrs": {"AXSubrole": "AXDialog"}},
    {"id": "press_confirm", "attrs": {"AXRole": "AXButton"},
     "actions": ["AXPress", "AXConfirm", "AXScrollToVisible", "AXRaise"]},
    {"id": "bidi", "attrs": {"AXRole": "AXButton", "AXTitle": "\u200eDoc\u202c"}},
    {"id": "table", "attrs": {"AXRole": "AXTable", "AXSelectedChildren": {"elements": ["cell2"]}},
     "children": [
      {"id": "row", "attrs": {"AXRole": "AXRow", "AXSelectedChildren": {"elements": ["cell"]}},
       "children": [{"id": "cell", "attrs": {"AXRole": "AXCell"}},
                    {"id": "cell_other", "attrs": {"AXRole": "AXCell"}}]},
      {"id": "row2", "attrs": {"AXRole": "AXRow"},
       "children": [{"id": "cell2", "attrs": {"AXRole": "AXCell"}}]}]},
    {"id": "win", "attrs": {"AXRole": "AXWindow", "AXTitle": "Doc", "AXFocused": false,
                            "AXMain": true, "AXMinimized": false,
                            "AXZoomButton": {"element": "zoom"}},
     "actions": ["AXRaise"],
     "settable": {"AXMinimized": true, "AXPosition": true, "AXSize": true},
     "children": [
       {"id": "zoom", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXZoomButton"}},
       {"id": "close", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXCloseButton"}}]},
    {"id": "win_bad", "attrs": {"AXRole": "AXWindow"}, "settable": {"AXMinimized": -25204}},
    {"id": "win_zoom_unknown", "attrs": {"AXRole": "AXWindow"},
     "errors": {"AXZoomButton": -25204},
     "children": [{"id": "z2", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXZoomButton"}}]},
    {"id": "win_children_fail", "attrs": {"AXRole": "AXWindow"}, "errors": {"AXChildren": -25204}},
    {"id": "win_subrole_fail", "attrs": {"AXRole": "AXWindow"},
     "children": [{"id": "s2", "attrs": {"AXRole": "AXButton"}, "errors": {"AXSubrole": -9}}]},
    {"id": "acts", "attrs": {"AXRole": "AXButton", "AXFocused": true},
     "actions": ["AXPress", {"name": "AXShowMenu", "error": -25204}],
     "set_errors": {"AXFocused": -25206, "AXExpanded": -25204}}
  ]}]
})";

class ReadTest : public AxTest {
 protected:
  void SetUp() override {
    AxTest::SetUp();
    load(kReadFixture);
  }
  static Ref element(std::string_view id) { return Ref::adopt(sys::copy_element(id)); }
  static ElementData read(std::string_view id) {
    Ref e = element(id);
    auto record = ax::read_element(e.get(), 3, 17);
    EXPECT_TRUE(record.has_value()) << id << ": " << record.error().to_string();
    return record ? *record : ElementData();
  }
};

TEST_F(ReadTest, TextsFollowTitleDescriptionAndHelp) {
  ElementData empty = read("empty_title");
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.description, "Desc");
  ElementData save = read("save");
  EXPECT_EQ(save.name, "Save");
  EXPECT_EQ(save.description, std::nullopt);
  ElementData help = read("save_help");
  EXPECT_EQ(help.name, "Save");
  EXPECT_EQ(help.description, "Saves");
  ElementData hello = read("hello");
  EXPECT_EQ(hello.role, Role::StaticText);
  EXPECT_EQ(hello.name, "Hello");
  EXPECT_EQ(hello.value, "Hello");
  EXPECT_EQ(hello.pid, 3u);
  EXPECT_EQ(hello.handle, 17u);
  // Bidirectional marks leave the texts but stay in the raw attributes.
  ElementData bidi = read("bidi");
  EXPECT_EQ(bidi.name, "Doc");
  EXPECT_EQ(bidi.raw.at("AXTitle"), json::Value("\u200eDoc\u202c"));
  EXPECT_EQ(leaked(), 0);
}

TEST_F(ReadTest, CheckStatesComeFromTheValue) {
  const std::vector<std::pair<std::string_view, CheckState>> cases = {
      {"cb_1", CheckState::On},   {"cb_2", CheckState::Mixed}, {"cb_0", CheckState::Off},
      {"cb_5", CheckState::Off},  {"cb_07", CheckState::On},   {"cb_s1", CheckState::On},
      {"cb_s0", CheckState::Off}, {"cb_true", CheckState::On}, {"cb_none", CheckState::Off},
  };
  for (const auto& [id, state] : cases) {
    SCOPED_TRACE(id);
    ElementData r = read(id);
    EXPECT_EQ(r.checked, state);
    EXPECT_EQ(r.value, std::nullopt);
  }
  EXPECT_EQ(read("cb_1").raw.at("AXValue"), json::Value(1.0));
  ElementData sw = read("switch");
  EXPECT_EQ(sw.role, Role::Switch);
  EXPECT_EQ(sw.checked, std::nullopt);
  EXPECT_EQ(sw.value, "1");
  EXPECT_EQ(sw.actions, (std::vector<std::string>{"press", "toggle"}));
}

TEST_F(ReadTest, NumbersAndRanges) {
  ElementData slider = read("slider");
  EXPECT_EQ(slider.value, "50");
  EXPECT_EQ(slider.numeric_value, 50);
  EXPECT_EQ(slider.min_value, 0);
  EXPECT_EQ(slider.max_value, 100);  // a text holding a number
  EXPECT_EQ(slider.actions, (std::vector<std::string>{"set_value"}));
  ElementData field = read("num_field");
  EXPECT_EQ(field.value, "50");
  EXPECT_EQ(field.numeric_value, std::nullopt);
  EXPECT_EQ(sys::attribute_reads("num_field", "AXMinValue"), 0u);
  ElementData spaced = read("spaced");
  EXPECT_EQ(spaced.value, " 42 ");
  EXPECT_EQ(spaced.raw.at("AXValue"), json::Value(42.0));
}

TEST_F(ReadTest, BoundsTruncateAndSaturate) {
  EXPECT_EQ(read("b1").bounds, (Rect{10, -3, 100, 0}));
  EXPECT_EQ(read("b2").bounds, std::nullopt);
  EXPECT_EQ(read("b3").bounds, std::nullopt);
  EXPECT_EQ(read("b4").bounds, (Rect{std::numeric_limits<std::int32_t>::max(),
                                     std::numeric_limits<std::int32_t>::min(), 0,
                                     std::numeric_limits<std::uint32_t>::max()}));
  const json::Value position = read("b1").raw.at("AXPosition");
  EXPECT_EQ(position, (json::Value(json::Object{{"x", 10.7}, {"y", -3.2}})));
}

TEST_F(ReadTest, RolesAndRawAttributes) {
  ElementData dialog = read("dialog_sub");
  EXPECT_EQ(dialog.role, Role::Dialog);
  EXPECT_EQ(dialog.raw.at("ax_role"), json::Value(""));
  EXPECT_EQ(dialog.raw.at("ax_subrole"), json::Value("AXDialog"));
  ElementData press = read("press_confirm");
  EXPECT_EQ(press.actions, (std::vector<std::string>{"press", "scroll_to_visible", "activate"}));
  EXPECT_TRUE(press.focusable);  // a button, with AXFocused unreadable
  EXPECT_FALSE(press.active);    // AXMain is read for windows only
  EXPECT_EQ(sys::attribute_reads("press_confirm", "AXMain"), 0u);
}

TEST_F(ReadTest, SelectionIsLookedUpInTheParentThenTheGrandparent) {
  EXPECT_TRUE(read("cell").selected);
  EXPECT_FALSE(read("cell_other").selected);  // the row's list decides
  EXPECT_TRUE(read("cell2").selected);        // the row has no list: the table's
  EXPECT_EQ(leaked(), 0);
}

TEST_F(ReadTest, WindowActionsComeFromProbesInOrder) {
  ElementData win = read("win");
  EXPECT_EQ(win.role, Role::Window);
  EXPECT_EQ(win.actions, (std::vector<std::string>{"activate", "focus", "minimize", "maximize",
                                                   "restore", "close", "move_to", "resize_to"}));
  EXPECT_TRUE(win.active);
  EXPECT_EQ(win.minimized, false);
  EXPECT_EQ(win.fullscreen, std::nullopt);
  EXPECT_EQ(leaked(), 0);

  Ref bad = element("win_bad");
  auto failed = ax::read_element(bad.get(), std::nullopt, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "Platform error (-25204): IsAttributeSettable(AXMinimized) failed");
}

TEST_F(ReadTest, TheBatchFallsBackToSingleReadsWithTheSameRecord) {
  ElementData batched = read("win");
  EXPECT_GT(sys::batch_reads("win"), 0u);
  const auto single_reads = sys::attribute_reads("win", "AXTitle");
  load(std::string(kReadFixture).replace(1, 0, R"("batch": false,)"));
  ElementData single = read("win");
  EXPECT_EQ(single, batched);
  EXPECT_EQ(sys::attribute_reads("win", "AXTitle"), single_reads + 1);
  // A batch that raises falls back the same way.
  sys::throw_on_next_call("copy_multiple_attribute_values");
  EXPECT_EQ(read("slider").numeric_value, 50);
  EXPECT_EQ(leaked(), 0);
}

TEST_F(ReadTest, ButtonLookupsAndProbes) {
  Ref win = element("win");
  auto zoom = ax::find_zoom_button(win.get(), Role::Window);
  ASSERT_TRUE(zoom.has_value());
  EXPECT_TRUE(*zoom);
  auto close = ax::find_close_button(win.get(), Role::Window);  // found among the children
  ASSERT_TRUE(close.has_value());
  ASSERT_TRUE(*close);
  EXPECT_EQ(ax::read_string(close->get(), "AXSubrole"), "AXCloseButton");

  struct Case {
    std::string_view id;
    bool zoom;
    std::string text;
  };
  const std::vector<Case> failures = {
      {"win_zoom_unknown", true,
       "Platform error (-25204): AXZoomButton read failed for a window (AXError -25204); the zoom "
       "button is unknown, not absent"},
      {"win_children_fail", false,
       "Platform error (-25204): AXChildren read failed while scanning for the close button of a "
       "window (AXError -25204); the close button is unknown, not absent"},
      {"win_subrole_fail", true,
       "Platform error (-9): AXSubrole read failed while scanning for the zoom button of a window "
       "(AXError -9); the zoom button is unknown, not absent"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.id);
    Ref e = element(c.id);
    auto found = c.zoom ? ax::find_zoom_button(e.get(), Role::Window)
                        : ax::find_close_button(e.get(), Role::Window);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().to_string(), c.text);
  }
  Ref plain = element("save");
  auto none = ax::find_close_button(plain.get(), Role::Button);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  Ref acts = element("acts");
  EXPECT_EQ(ax::attribute_settable(acts.get(), "AXNothing"), false);
  EXPECT_TRUE(ax::perform_ax_action(acts.get(), "AXPress", "press", Role::Button).has_value());
  EXPECT_EQ(
      ax::perform_ax_action(acts.get(), "AXIncrement", "increment", Role::Button)
          .error()
          .to_string(),
      quarl_core::error::Error(quarl_core::error::ActionNotSupported{"increment", Role::Button})
          .to_string());
  EXPECT_EQ(ax::perform_ax_action(acts.get(), "AXShowMenu", "show_menu", Role::Button)
                .error()
                .to_string(),
            "Platform error (-25204): AXShowMenu failed");
  EXPECT_EQ(
      ax::set_bool_attribute(acts.get(), "AXFocused", true, "focus", Role::Button).error().kind(),
      quarl_core::error::ErrorKind::ActionNotSupported);
  EXPECT_EQ(ax::set_bool_attribute(acts.get(), "AXExpanded", false, "collapse", Role::Button)
                .error()
                .to_string(),
            "Platform error (-25204): Set AXExpanded=false failed");
}

TEST(ReadRulesTest, MapRole) {
  struct Case {
    std::string_view role;
    std::optional<std::string_view> subrole;
    Role expected;
  };
  const std::vector<Case> cases = {
      {"AXWindow", std::nullopt, Role::Window},
      {"AXDrawer", std::nullopt, Role::Window},
      {"AXWindow", "AXDialog", Role::Dialog},
      {"AXSheet", std::nullopt, Role::Dialog},
      {"AXCheckBox", "AXSwitch", Role::Switch},
      {"AXRadioButton", "AXTabButton", Role::Tab},
      {"AXRow", "AXOutlineRow", Role::TreeItem},
      {"AXGroup", "AXSystemAlert", Role::Alert},
      {"AXGroup", "AXLandmarkNavigation", Role::Navigation},
      {"AXButton", "AXDisclosureTriangle", Role::TreeItem},
      {"AXMenuButton", "AXSegment", Role::Button},
      {"AXMenuButton", std::nullopt, Role::ComboBox},
      {"AXPopUpButton", std::nullopt, Role::ComboBox},
      {"AXSecureTextField", std::nullopt, Role::TextField},
      {"AXMenuBarExtra", std::nullopt, Role::MenuBar},
      {"AXOutline", std::nullopt, Role::List},
      {"AXPopover", std::nullopt, Role::Group},
      {"AXBusyIndicator", std::nullopt, Role::ProgressBar},
      {"Heading", std::nullopt, Role::Heading},
      {"AXIncrementor", std::nullopt, Role::SpinButton},
      {"AXToolTip", std::nullopt, Role::Tooltip},
      {"AXGrowArea", std::nullopt, Role::ScrollThumb},
      {"AXSplitter", std::nullopt, Role::Separator},
      {"AXButton", "AXCloseButton", Role::Button},
      {"", std::nullopt, Role::Unknown},
      {"AXUnknown", std::nullopt, Role::Unknown},
      {"AXSystemWide", std::nullopt, Role::Unknown},
      {"axbutton", std::nullopt, Role::Unknown},
      {"AXProgressIndicatorX", std::nullopt, Role::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + std::string(c.subrole.value_or("-")));
    EXPECT_EQ(ax::map_role(c.role, c.subrole), c.expected);
  }
}

TEST(ReadRulesTest, NormalizeActionAndPush) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"AXPress", "press"},
      {"AXConfirm", "press"},
      {"AXRaise", "activate"},
      {"AXShowMenu", "show_menu"},
      {"AXIncrement", "increment"},
      {"AXDecrement", "decrement"},
      {"AXScrollToVisible", "scroll_to_visible"},
      {"AXShowDefaultUI", "show_default_u_i"},
      {"AXCancel", "cancel"},
      {"AX", ""},
      {"Custom Thing", "custom _thing"},
      {"AXÉtape", "Étape"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ax::normalize_action(in), out) << in;
  std::vector<std::string> actions;
  ax::push_action(actions, "press");
  ax::push_action(actions, "focus");
  ax::push_action(actions, "press");
  EXPECT_EQ(actions, (std::vector<std::string>{"press", "focus"}));
}

TEST(ReadRulesTest, DecimalTextsAndNumberParsing) {
  const std::vector<std::pair<double, std::string_view>> texts = {
      {1, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : texts) EXPECT_EQ(ax::format_double(value), text);

  const std::vector<std::pair<std::string_view, std::optional<double>>> numbers = {
      {" 42 ", 42.0},         {"+1.5", 1.5},
      {"-.5", -0.5},          {"5.", 5.0},
      {"1e3", 1000.0},        {"2E-1", 0.2},
      {"\u00a07\u2003", 7.0}, {"", std::nullopt},
      {"+", std::nullopt},    {".", std::nullopt},
      {"1e", std::nullopt},   {"0x10", std::nullopt},
      {"1,5", std::nullopt},  {"12abc", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(ax::parse_number(text), value) << text;
  EXPECT_EQ(ax::parse_number("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ax::parse_number("INF"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ax::parse_number("nAn")));
}

}  // namespace
}  // namespace quarl_macos::testing
