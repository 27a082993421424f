#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::element::ElementData;
using quarl_core::error::ElementStale;
using quarl_core::error::ErrorKind;
using quarl_core::role::Role;

constexpr std::string_view kNavigateFixture = R"({
  "trusted": true,
  "window_list": [
    {"kCGWindowLayer": 25, "kCGWindowOwnerPID": 0, "kCGWindowOwnerName": "Server"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 42, "kCGWindowOwnerName": "Editor"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 7, "kCGWindowOwnerName": ""},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 42, "kCGWindowOwnerName": "Other"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 7, "kCGWindowOwnerName": "Mail late"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 8, "kCGWindowOwnerName": "Viewer"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 9, "kCGWindowOwnerName": "Ghost"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": 11, "kCGWindowOwnerName": "Blank"},
    {"kCGWindowLayer": 0, "kCGWindowOwnerPID": -3, "kCGWindowOwnerName": "Negative"}
  ],
  "focused_application": 42,
  "null_applications": [9],
  "unreachable": {"50": -25204, "51": -25200, "52": -25202},
  "apps": [
    {"pid": 42, "id": "editor", "attrs": {"AXRole": "AXApplication", "AXTitle": "editor-bin"},
     "children": [
      {"id": "menubar", "attrs": {"AXRole": "AXMenuBar"}},
      {"id": "win", "attrs": {"AXRole": "AXWindow", "AXTitle": "Doc"}, "children": [
        {"id": "close", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXCloseButton"}},
        {"id": "zoom", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXZoomButton"}},
        {"id": "min", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXMinimizeButton"}},
        {"id": "fs", "attrs": {"AXRole": "AXButton", "AXSubrole": "AXFullScreenButton"}},
        {"id": "title_text", "attrs": {"AXRole": "AXStaticText", "AXValue": "Doc"}},
        {"id": "title_unknown",
         "attrs": {"AXRole": "AXStaticText", "AXSubrole": "AXUnknown", "AXValue": "Doc"}},
        {"id": "title_empty_sub",
         "attrs": {"AXRole": "AXStaticText", "AXSubrole": "", "AXValue": "Doc"}},
        {"id": "title_other_sub",
         "attrs": {"AXRole": "AXStaticText", "AXSubrole": "AXSomething", "AXValue": "Doc"}},
        {"id": "text_differs", "attrs": {"AXRole": "AXStaticText", "AXValue": "Doc "}},
        {"id": "ok", "attrs": {"AXRole": "AXButton", "AXTitle": "OK"}},
        {"id": "faulty", "attrs": {"AXRole": "AXGroup"}, "children": [
          {"id": "good1", "attrs": {"AXRole": "AXButton"}},
          {"id": "bad1", "attrs": {"AXRole": "AXWindow"}, "settable": {"AXMinimized": -25204}},
          {"id": "bad2", "attrs": {"AXRole": "AXWindow"}, "settable": {"AXMinimized": -25204}},
          {"id": "good2", "attrs": {"AXRole": "AXButton"}}]}]},
      {"id": "win2", "attrs": {"AXRole": "AXWindow", "AXTitle": "Second"}}]},
    {"pid": 8, "id": "viewer", "attrs": {"AXRole": "AXApplication"}},
    {"pid": 11, "id": "blank", "attrs": {}},
    {"pid": 60, "id": "odd", "attrs": {"AXRole": "AXApplication", "AXWindows": "not a list"}},
    {"pid": 61, "id": "slow", "attrs": {"AXRole": "AXApplication"}, "errors": {"AXWindows": -25204}}
  ]
})";

std::vector<std::string> names(const std::vector<ElementData>& records) {
  std::vector<std::string> out;
  for (const ElementData& r : records) out.push_back(r.name.value_or("<none>"));
  return out;
}

class NavigateTest : public ProviderTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(kNavigateFixture)); }
  ElementData app(std::uint32_t pid) {
    auto record = provider->app_by_pid(pid);
    EXPECT_TRUE(record.has_value()) << record.error().to_string();
    return record ? *record : ElementData();
  }
  ElementData child(const ElementData& parent, std::string_view name) {
    auto children = provider->get_children(&parent);
    EXPECT_TRUE(children.has_value());
    for (const ElementData& c : children.value_or(std::vector<ElementData>{})) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no child " << name;
    return ElementData();
  }
};

TEST_F(NavigateTest, ApplicationsAreListedOncePerOwnerInWindowListOrder) {
  auto apps = provider->list_apps();
  ASSERT_TRUE(apps.has_value());
  EXPECT_EQ(names(*apps), (std::vector<std::string>{"Editor", "Viewer"}));
  EXPECT_EQ((*apps)[0].pid, 42u);
  EXPECT_EQ((*apps)[0].role, Role::Application);
  auto top = provider->get_children(nullptr);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(names(*top), names(*apps));
  EXPECT_EQ(ax::window_owners(), (std::vector<ax::WindowOwner>{
                                     {42, "Editor"}, {8, "Viewer"}, {9, "Ghost"}, {11, "Blank"}}));
}

TEST_F(NavigateTest, ChildrenLeaveOutTitleBarButtonsTitleTextAndMenuBar) {
  ElementData editor = app(42);
  EXPECT_EQ(editor.name, "Editor");  // the owner name replaces the title
  auto windows = provider->get_children(&editor);
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(names(*windows), (std::vector<std::string>{"Doc", "Second"}));
  EXPECT_EQ((*windows)[0].pid, 42u);
  auto children = provider->get_children(&(*windows)[0]);
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(names(*children), (std::vector<std::string>{"Doc", "Doc ", "OK", "<none>"}));
  // The group holds two windows whose reading fails: one error, no records.
  auto failed = provider->get_children(&children->back());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "Platform error (-25204): IsAttributeSettable(AXMinimized) failed");
  ElementData viewer = app(8);
  auto none = provider->get_children(&viewer);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(NavigateTest, PruningRules) {
  struct Case {
    std::string_view id;
    bool pruned;
  };
  const std::vector<Case> cases = {
      {"close", true},
      {"zoom", true},
      {"min", true},
      {"fs", true},
      {"title_text", true},
      {"title_unknown", true},
      {"title_empty_sub", true},
      {"title_other_sub", false},
      {"text_differs", false},
      {"ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ax::Ref e = ax::Ref::adopt(sys::copy_element(c.id));
    auto subrole = ax::read_string(e.get(), "AXSubrole");
    const std::string role = ax::read_string(e.get(), "AXRole").value_or("");
    EXPECT_EQ(ax::is_pruned_child(Role::Window, std::string("Doc"), role, subrole, e.get()),
              c.pruned);
    EXPECT_FALSE(ax::is_pruned_child(Role::Group, std::string("Doc"), role, subrole, e.get()));
  }
  ax::Ref text = ax::Ref::adopt(sys::copy_element("title_text"));
  EXPECT_FALSE(
      ax::is_pruned_child(Role::Window, std::nullopt, "AXStaticText", std::nullopt, text.get()));
  EXPECT_TRUE(
      ax::is_pruned_child(Role::Application, std::nullopt, "AXMenuBar", std::nullopt, text.get()));
}

TEST_F(NavigateTest, AParallelChildrenReadFailsWithOneErrorAndNoRecords) {
  ElementData editor = app(42);
  ElementData doc = child(editor, "Doc");
  std::vector<ax::Ref> window_children;
  window_children.push_back(ax::Ref::adopt(sys::copy_element("ok")));
  window_children.push_back(ax::Ref::adopt(sys::copy_element("title_other_sub")));
  auto read = provider->read_children_parallel(window_children, doc);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(names(*read), (std::vector<std::string>{"OK", "Doc"}));

  std::vector<ax::Ref> faulty;
  for (auto id : {"good1", "bad1", "bad2", "good2"})
    faulty.push_back(ax::Ref::adopt(sys::copy_element(id)));
  auto failed = provider->read_children_parallel(faulty, doc);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "Platform error (-25204): IsAttributeSettable(AXMinimized) failed");
  auto empty = provider->read_children_parallel({}, doc);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(NavigateTest, AnElementReadAgainKeepsItsHandleUntilTheTableLetsItGo) {
  ElementData editor = app(42);
  ElementData doc = child(editor, "Doc");
  auto group = quarl_core::selector::SelectorGroup::parse("button[name='OK']");
  ASSERT_TRUE(group.has_value());
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < 3; ++i) {
    auto found = provider->find_elements_group(doc, *group, std::nullopt, std::nullopt);
    ASSERT_TRUE(found.has_value() && found->size() == 1u);
    handles.push_back(found->front().handle);
  }
  EXPECT_EQ(handles[1], handles[0]);
  EXPECT_EQ(handles[2], handles[0]);
  const std::size_t count = provider->handle_count();
  // Reached through the window's children, the same button again.
  auto children = provider->get_children(&doc);
  ASSERT_TRUE(children.has_value());
  bool seen = false;
  for (const ElementData& c : *children) seen = seen || c.handle == handles[0];
  EXPECT_TRUE(seen);
  EXPECT_EQ(provider->app_by_pid(42)->handle, editor.handle);
  EXPECT_EQ(provider->handle_count(), count + children->size() - 1);

  // Once the table drops it, a later read gets a new handle that works.
  provider->retain_handles({editor.handle, doc.handle});
  auto again = provider->find_elements_group(doc, *group, std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value() && again->size() == 1u);
  EXPECT_NE(again->front().handle, handles[0]);
  EXPECT_TRUE(provider->resolve_handle(again->front().handle).has_value());
  EXPECT_FALSE(provider->resolve_handle(handles[0]).has_value());
  EXPECT_EQ(provider->handle_count(), 3u);
}

TEST_F(NavigateTest, ParentsAndFreshReadings) {
  ElementData editor = app(42);
  ElementData doc = child(editor, "Doc");
  auto parent = provider->get_parent(doc);
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  EXPECT_EQ((*parent)->role, Role::Application);
  EXPECT_EQ((*parent)->handle, editor.handle);  // the same element keeps its handle
  auto top = provider->get_parent(editor);
  ASSERT_TRUE(top.has_value());
  EXPECT_FALSE(top->has_value());

  auto fresh = provider->refresh_element(doc);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->handle, doc.handle);
  EXPECT_EQ(fresh->name, "Doc");

  ElementData unregistered = doc;
  unregistered.handle = 0;
  EXPECT_EQ(provider->refresh_element(unregistered).error().to_string(),
            quarl_core::error::Error(ElementStale{"handle:0"}).to_string());
  sys::destroy_node("win");
  auto gone = provider->refresh_element(doc);
  ASSERT_FALSE(gone.has_value());
  ASSERT_NE(gone.error().get_if<ElementStale>(), nullptr);
  EXPECT_EQ(gone.error().get_if<ElementStale>()->selector, "UIQL reference");
}

TEST_F(NavigateTest, RetainHandlesMakesEveryOtherRecordStale) {
  ElementData editor = app(42);
  ElementData doc = child(editor, "Doc");
  provider->retain_handles({doc.handle, 999999});
  EXPECT_EQ(provider->handle_count(), 1u);
  EXPECT_TRUE(provider->refresh_element(doc).has_value());
  auto stale = provider->get_children(&editor);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().get_if<ElementStale>()->selector,
            "handle:" + std::to_string(editor.handle));
  provider->retain_handles({});
  EXPECT_EQ(provider->handle_count(), 0u);
  EXPECT_EQ(provider->get_parent(doc).error().kind(), ErrorKind::ElementStale);
}

TEST_F(NavigateTest, ApplicationLookupFailures) {
  const std::string probe =
      "AX attach probe returned AXError {}: process not yet AX-reachable, exited, or has no "
      "accessibility bridge";
  struct Case {
    std::uint32_t pid;
    ErrorKind kind;
    std::string text;  // the diagnosis' last observation, or the display text
  };
  const std::vector<Case> cases = {
      {9, ErrorKind::SelectorNotMatched, "AXUIElementCreateApplication returned NULL"},
      {50, ErrorKind::SelectorNotMatched,
       "AX attach probe returned AXError -25204: process not yet AX-reachable, exited, or has no "
       "accessibility bridge"},
      {52, ErrorKind::SelectorNotMatched,
       "AX attach probe returned AXError -25202: process not yet AX-reachable, exited, or has no "
       "accessibility bridge"},
      {51, ErrorKind::Platform,
       "Platform error (-25200): AXUIElementCopyAttributeValue(AXRole) failed while attaching to "
       "pid 51"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    auto r = provider->app_by_pid(c.pid);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ErrorKind::SelectorNotMatched) {
      EXPECT_EQ(r.error().get_if<quarl_core::error::SelectorNotMatched>()->selector,
                "application[pid=" + std::to_string(c.pid) + "]");
      ASSERT_NE(r.error().diagnosis(), nullptr);
      EXPECT_EQ(r.error().diagnosis()->last_observed, c.text);
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  ElementData odd = app(60);
  EXPECT_EQ(provider->get_children(&odd).error().to_string(),
            "Platform error (-1): AXWindows returned a non-array value; the provider answered "
            "malformed, not empty");
  ElementData slow = app(61);
  EXPECT_EQ(provider->get_children(&slow).error().to_string(),
            "Platform error (-25204): AXUIElementCopyAttributeValue(AXWindows) failed (AXError "
            "-25204)");
  EXPECT_EQ(slow.name, std::nullopt);  // no window: the name read stays
}

TEST_F(NavigateTest, FocusedApplication) {
  auto focused = provider->focused_app();
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->pid, 42u);
  EXPECT_EQ(focused->name, "Editor");
  load(std::string(kNavigateFixture)
           .replace(kNavigateFixture.find("\"focused_application\": 42,"), 26, ""));
  auto none = provider->focused_app();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().get_if<quarl_core::error::SelectorNotMatched>()->selector,
            "focused application");
  EXPECT_EQ(none.error().diagnosis(), nullptr);
}

}  // namespace
}  // namespace quarl_macos::testing
