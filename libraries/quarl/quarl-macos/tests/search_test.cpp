#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"
#include "libraries/quarl/quarl-macos/src/ax/search.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::element::ElementData;
using quarl_core::selector::SelectorGroup;

constexpr std::string_view kSearchFixture = R"({
  "trusted": true,
  "window_list": [{"kCGWindowLayer": 0, "kCGWindowOwnerPID": 30, "kCGWindowOwnerName": "App"}],
  "apps": [{"pid": 30, "id": "app", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "menubar", "attrs": {"AXRole": "AXMenuBar"}, "children": [
      {"id": "mb_btn", "attrs": {"AXRole": "AXButton", "AXTitle": "Save"}}]},
    {"id": "win", "attrs": {"AXRole": "AXWindow", "AXTitle": "Main"}, "children": [
      {"id": "close", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXCloseButton"}, "children": [
        {"id": "inside_close", "attrs": {"AXRole": "AXButton", "AXTitle": "Save"}}]},
      {"id": "title", "attrs": {"AXRole": "AXStaticText", "AXValue": "Main"}},
      {"id": "tf1", "attrs": {"AXRole": "AXTextField", "AXTitle": "First"}},
      {"id": "g1", "attrs": {"AXRole": "AXGroup"}, "children": [
        {"id": "btn1", "attrs": {"AXRole": "AXButton", "AXTitle": "Save"}},
        {"id": "tf2", "attrs": {"AXRole": "AXTextField", "AXTitle": "Name"}},
        {"id": "g2", "attrs": {"AXRole": "AXGroup"}, "children": [
          {"id": "btn2", "attrs": {"AXRole": "AXButton", "AXTitle": "Save"}},
          {"id": "cb", "attrs": {"AXRole": "AXCheckBox", "AXTitle": "Check", "AXValue": 1}}]}]},
      {"id": "sortbtn", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXSortButton",
                                   "AXTitle": "Sort"}},
      {"id": "bidi", "attrs": {"AXRole": "AXButton", "AXTitle": "\u200eLTR"}},
      {"id": "deep", "attrs": {"AXRole": "AXGroup"}, "children": [
        {"id": "deep1", "attrs": {"AXRole": "AXGroup"}, "children": [
          {"id": "deep2", "attrs": {"AXRole": "AXButton", "AXTitle": "Deep Save"}}]}]}]}]}]
})";

class SearchTest : public ProviderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(kSearchFixture));
    auto app_record = provider->app_by_pid(30);
    ASSERT_TRUE(app_record.has_value());
    app = *app_record;
    auto windows = provider->get_children(&app);
    ASSERT_TRUE(windows.has_value() && windows->size() == 1);
    win = windows->front();
  }
  // The names found below `root`, or the error text.
  std::vector<std::string> find(const ElementData& root, std::string_view selector,
                                std::optional<std::size_t> limit = std::nullopt,
                                std::optional<std::uint32_t> depth = std::nullopt) {
    auto group = SelectorGroup::parse(selector);
    EXPECT_TRUE(group.has_value()) << selector;
    if (!group) return {};
    auto found = provider->find_elements_group(root, *group, limit, depth);
    if (!found) return {"error: " + found.error().to_string()};
    std::vector<std::string> out;
    for (const ElementData& r : *found) out.push_back(r.name.value_or("<none>"));
    return out;
  }
  using Names = std::vector<std::string>;

  ElementData app;
  ElementData win;
};

TEST_F(SearchTest, ResultsAreInTreeOrderAndSkipPrunedSubtrees) {
  EXPECT_EQ(find(win, "button"), (Names{"Save", "Save", "Sort", "LTR", "Deep Save"}));
  EXPECT_EQ(find(win, "button, text_field"),
            (Names{"First", "Save", "Name", "Save", "Sort", "LTR", "Deep Save"}));
  // Below an application the menu bar and its subtree are left out.
  EXPECT_EQ(find(app, "button[name=\"Save\"]"), (Names{"Save", "Save"}));
  EXPECT_EQ(find(win, "static_text"), Names{});
  EXPECT_EQ(find(win, "list"), Names{});
  // Every registered record resolves and reads the same element again.
  auto group = SelectorGroup::parse("check_box");
  auto found = provider->find_elements_group(win, *group, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value() && found->size() == 1);
  EXPECT_EQ(found->front().pid, 30u);
  EXPECT_EQ(provider->refresh_element(found->front())->name, "Check");
}

TEST_F(SearchTest, DepthLimitsTheWalk) {
  EXPECT_EQ(find(win, "button", std::nullopt, 0), (Names{"Sort", "LTR"}));
  EXPECT_EQ(sys::attribute_reads("g1", "AXChildren"), 0u);
  EXPECT_EQ(sys::attribute_reads("btn1"), 0u);
  EXPECT_EQ(find(win, "button", std::nullopt, 1), (Names{"Save", "Sort", "LTR"}));
}

TEST_F(SearchTest, LimitsAndPositions) {
  EXPECT_EQ(find(win, "button", 0), Names{});
  EXPECT_EQ(find(win, "button", 2), (Names{"Save", "Save"}));
  // The limit never shortens the walk: the last element was still tested.
  EXPECT_GT(sys::attribute_reads("deep2", "AXRole"), 0u);
  EXPECT_EQ(find(win, "button:nth(2)"), (Names{"Save"}));
  EXPECT_EQ(find(win, "button:nth(4)", 1), (Names{"LTR"}));  // the descent looks for four
  EXPECT_EQ(find(win, "button[name=\"Deep Save\"]:nth(2)"), Names{});
  EXPECT_EQ(find(win, "button[name=\"Save\"], button[name^=\"Sa\"]"), (Names{"Save", "Save"}));
  EXPECT_EQ(find(win, "button, button, text_field", 3), (Names{"First", "Save", "Name"}));
}

TEST_F(SearchTest, LaterSegments) {
  EXPECT_EQ(find(win, "group > button"), (Names{"Save", "Save", "Deep Save"}));
  // Nested groups reach the same buttons along several paths; each is
  // listed once.
  EXPECT_EQ(find(win, "group button"), (Names{"Save", "Save", "Deep Save"}));
  EXPECT_EQ(find(win, "group group > button"), (Names{"Save", "Deep Save"}));
  EXPECT_EQ(find(win, "group button:nth(1)"), (Names{"Save", "Save", "Deep Save"}));
  EXPECT_EQ(find(win, "group > check_box[name=\"Check\"]"), (Names{"Check"}));
  EXPECT_EQ(find(win, "text_field > button"), Names{});
}

TEST_F(SearchTest, FastPathAndFullReadDiffer) {
  // The fast path compares only AXRole; a full read also knows the subrole.
  EXPECT_EQ(find(win, "AXSortButton"), Names{});
  EXPECT_EQ(find(win, "AXSortButton[enabled=\"true\"]"), (Names{"Sort"}));
  EXPECT_EQ(find(win, "AXButton[name=\"Sort\"]"), (Names{"Sort"}));
  // Texts are compared as read on the fast path, without direction marks on
  // the full read.
  EXPECT_EQ(find(win, "button[name=\"LTR\"]"), Names{});
  EXPECT_EQ(find(win, "button[name=\"LTR\"][enabled=\"true\"]"), (Names{"LTR"}));
  // A check box's value is its AXValue text on the fast path only.
  EXPECT_EQ(find(win, "check_box[value=\"1\"]"), (Names{"Check"}));
  EXPECT_EQ(find(win, "check_box[value=\"1\"][enabled=\"true\"]"), Names{});
  EXPECT_EQ(find(win, "*[name*=\"SAVE\"]"), (Names{"Save", "Save", "Deep Save"}));
}

TEST_F(SearchTest, EmptyGroupsAndStaleRoots) {
  ElementData stale = win;
  stale.handle = 0;
  EXPECT_TRUE(
      provider->find_elements_group(stale, SelectorGroup{}, std::nullopt, std::nullopt)->empty());
  quarl_core::selector::SelectorGroup hollow;
  hollow.selectors.emplace_back();
  EXPECT_TRUE(provider->find_elements_group(stale, hollow, std::nullopt, std::nullopt)->empty());
  EXPECT_EQ(
      find(stale, "button"),
      (Names{"error: " +
             quarl_core::error::Error(quarl_core::error::ElementStale{"handle:0"}).to_string()}));
}

TEST_F(SearchTest, TheWalkReturnsRetainedPairsInDocumentOrder) {
  auto group = SelectorGroup::parse("button[name=\"Save\"], group");
  std::vector<quarl_core::selector::SelectorSegment> items;
  for (const auto& s : group->selectors) items.push_back(s.segments.front());
  ax::Ref root = ax::Ref::adopt(sys::copy_element("win"));
  std::vector<ax::MatchPair> pairs = ax::search_descendants(
      root.get(), quarl_core::role::Role::Window, std::string("Main"), items, 0, 50, std::nullopt);
  std::vector<std::pair<std::size_t, std::string>> seen;
  for (const ax::MatchPair& p : pairs)
    seen.emplace_back(p.index, ax::read_string(p.element.get(), "AXRole").value_or(""));
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {1, "AXGroup"},  {0, "AXButton"}, {1, "AXGroup"},
      {0, "AXButton"}, {1, "AXGroup"},  {1, "AXGroup"}};
  EXPECT_EQ(seen, expected);
  // A limit cuts each level's list, not the walk.
  EXPECT_EQ(ax::search_descendants(root.get(), quarl_core::role::Role::Window, std::string("Main"),
                                   items, 0, 50, 1)
                .size(),
            1u);
}

}  // namespace
}  // namespace quarl_macos::testing
