#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::element::ElementData;
using quarl_core::event::EventKind;
using quarl_core::event::EventType;
using quarl_core::event::RecvError;
using quarl_core::event::StateFlag;
using namespace std::chrono_literals;

constexpr std::string_view kSubscribeFixture = R"({
  "trusted": true,
  "window_list": [{"kCGWindowLayer": 0, "kCGWindowOwnerPID": 70, "kCGWindowOwnerName": "Notes"}],
  "apps": [
   {"pid": 70, "id": "app", "attrs": {"AXRole": "AXApplication"}, "children": [
    {"id": "win", "attrs": {"AXRole": "AXWindow", "AXTitle": "Note"}, "children": [
      {"id": "field", "attrs": {"AXRole": "AXTextField", "AXTitle": "Body", "AXValue": "x"}},
      {"id": "cb", "attrs": {"AXRole": "AXCheckBox", "AXTitle": "Done", "AXValue": 1}},
      {"id": "slider", "attrs": {"AXRole": "AXSlider", "AXValue": 3}},
      {"id": "spinner", "attrs": {"AXRole": "AXBusyIndicator", "AXElementBusy": true}},
      {"id": "gone", "attrs": {"AXTitle": "Old"}, "errors": {"AXRole": -25202}}]}]},
   {"pid": 71, "id": "starting", "attrs": {"AXRole": "AXApplication"}, "busy_registrations": 3},
   {"pid": 72, "id": "partial", "attrs": {"AXRole": "AXApplication"},
    "notification_errors": {"AXMenuOpened": -25208}}
  ]
})";

class SubscribeTest : public ProviderTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(kSubscribeFixture)); }
  ElementData app(std::uint32_t pid) {
    auto r = provider->app_by_pid(pid);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ElementData();
  }
  // The kinds of the next `count` events, with their targets' names.
  static std::vector<std::pair<EventKind, std::string>> next(
      quarl_core::event::EventReceiver& events, int count) {
    std::vector<std::pair<EventKind, std::string>> out;
    for (int i = 0; i < count; ++i) {
      auto e = events.recv_for(10s);
      if (!e) break;
      out.emplace_back(e->kind, e->target ? e->target->name.value_or("") : "<none>");
    }
    return out;
  }
  using Kinds = std::vector<std::pair<EventKind, std::string>>;
};

TEST_F(SubscribeTest, NotificationsBecomeEventsInOrder) {
  ElementData notes = app(70);
  auto subscription = provider->subscribe(notes);
  ASSERT_TRUE(subscription.has_value()) << subscription.error().to_string();
  auto& events = subscription->events();
  sys::post_notification("field", "AXValueChanged");
  sys::post_notification("cb", "AXValueChanged");
  sys::post_notification("slider", "AXValueChanged");
  sys::post_notification("spinner", "AXElementBusyChanged");
  sys::post_notification("win", "AXUIElementDestroyed");
  sys::post_notification("gone", "AXUIElementDestroyed");
  sys::post_notification("win", "AXWindowMiniaturized");
  sys::post_notification("field", "AXSomethingElse");
  sys::post_notification("field", "AXSelectedRowsChanged");
  const Kinds expected = {
      {EventKind::of(EventType::ValueChanged), "Body"},
      {EventKind::of(EventType::TextChanged), "Body"},
      {EventKind::of(EventType::ValueChanged), "Done"},
      {EventKind::state_changed(StateFlag::Checked, true), "Done"},
      {EventKind::of(EventType::ValueChanged), ""},
      {EventKind::state_changed(StateFlag::Busy, true), ""},
      {EventKind::of(EventType::WindowClosed), "Note"},
      {EventKind::of(EventType::ElementDestroyed), "Old"},
      {EventKind::state_changed(StateFlag::Minimized, true), "Note"},
      {EventKind::of(EventType::SelectionChanged), "Body"},
  };
  EXPECT_EQ(next(events, 10), expected);
  sys::post_notification("field", "AXTitleChanged");
  sys::post_notification("field", "AXMenuOpened");
  auto first = events.recv_for(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->app_name, "Notes");
  EXPECT_EQ(first->pid, 70u);
  EXPECT_EQ(first->target->handle, 0u);  // not registered: stale for later operations
  EXPECT_EQ(provider->refresh_element(*first->target).error().kind(),
            quarl_core::error::ErrorKind::ElementStale);
  // Stopping waits for the thread; queued events stay readable, then the end.
  subscription->unsubscribe();
  auto queued = events.recv_for(10s);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->kind, EventKind::of(EventType::MenuOpened));
  EXPECT_EQ(events.recv_for(10s).error(), RecvError::Disconnected);
}

TEST_F(SubscribeTest, FailuresAndRetries) {
  ElementData notes = app(70);
  ElementData no_pid = notes;
  no_pid.pid.reset();
  EXPECT_EQ(provider->subscribe(no_pid).error().to_string(),
            "Platform error (-1): Element has no PID for subscribe");
  ElementData unknown = notes;
  unknown.pid = 99;
  EXPECT_EQ(provider->subscribe(unknown).error().to_string(),
            "Platform error (-25202): AXObserverCreate failed");
  // An application still starting answers "cannot complete" a few times.
  ElementData starting = app(71);
  auto retried = provider->subscribe(starting);
  EXPECT_TRUE(retried.has_value());
  ElementData partial = app(72);
  EXPECT_EQ(provider->subscribe(partial).error().to_string(),
            "Platform error (-25208): AXObserverAddNotification(AXMenuOpened) failed");
}

TEST_F(SubscribeTest, StoppingRightAwayNeverHangs) {
  ElementData notes = app(70);
  for (int i = 0; i < 50; ++i) {
    auto subscription = provider->subscribe(notes);
    ASSERT_TRUE(subscription.has_value());
    subscription->unsubscribe();
    EXPECT_EQ(subscription->events().recv_for(10s).error(), RecvError::Disconnected);
  }
  // A dropped subscription stops as well.
  { auto dropped = provider->subscribe(notes); }
}

}  // namespace
}  // namespace quarl_macos::testing
