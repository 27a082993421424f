// GNOME's compositor as our layers use it: a remote-desktop session with its
// screen cast on a headless mutter, input posted through it into a GTK 3
// Wayland client that reports what it got, the clipboard both ways with
// wl-copy and wl-paste as the other application, and the session's loss when
// mutter goes.
#include "linux-host/facilities/wayland/mutter_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"
#include "linux-host/facilities/wayland/evdev_keys.hpp"
#include "linux-host/facilities/wayland/mutter_displays.hpp"
#include "linux-host/facilities/wayland/mutter_poster.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_fixture.hpp"
#include "linux-host/test_doubles/headless_mutter.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
namespace wl = linux_host::wayland;
namespace pb = linux_host::pasteboard;
using namespace std::chrono_literals;

using linux_host::testing::Client;
using linux_host::testing::Env;
using linux_host::testing::read_file;
using linux_host::testing::wait_for;

class MutterDesktop
    : public wl::testing::HeadlessDesktopTest<wl::testing::HeadlessMutter, wl::MutterSession> {
 protected:
  explicit MutterDesktop(std::vector<wl::testing::HeadlessMonitor> monitors = {})
      : HeadlessDesktopTest(nullptr, std::move(monitors)) {}
  std::shared_ptr<wl::MutterSession> open_session(std::string& failed) override {
    auto session = wl::MutterSession::acquire_on(
        desktop_->bus_address(), [this](const std::string& l) { log_ += l + "\n"; });
    if (!session) failed = session.error();
    return session ? *session : nullptr;
  }

  std::string session_log() const override { return log_; }

  std::string log_;
};

TEST_F(MutterDesktop, TheSessionRecordsTheMonitorAsADisplay) {
  const auto streams = session_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].node_id, 0u);
  EXPECT_EQ(streams[0].x, 0);
  EXPECT_EQ(streams[0].y, 0);
  EXPECT_EQ(streams[0].width, 1280);
  EXPECT_EQ(streams[0].height, 720);
  EXPECT_EQ(wl::MutterSession::live(), session_);
  // A second holder gets the same session.
  auto again = wl::MutterSession::acquire_on(desktop_->bus_address());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, session_);
  wl::MutterDisplays displays;
  wl::testing::expect_displays(displays, {{1, {0, 0, 1280, 720}}});
}

// Two monitors in a logical layout, the second of 2560x1440 pixels at scale
// 2 and the primary one: each stream has its monitor's place and logical
// size, and its scale; the primary one is the main display, listed first.
class MutterTwoMonitors : public MutterDesktop {
 protected:
  MutterTwoMonitors() : MutterDesktop({{1280, 720, 1.0, false}, {2560, 1440, 2.0, true}}) {}
};

TEST_F(MutterTwoMonitors, EachMonitorHasItsPlaceScaleAndThePrimaryIsMain) {
  const auto streams = session_->streams();
  ASSERT_EQ(streams.size(), 2u);
  const std::int32_t want[2][4] = {{0, 0, 1280, 720}, {1280, 0, 1280, 720}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = streams[i];
    EXPECT_EQ((std::vector<std::int32_t>{s.x, s.y, s.width, s.height}),
              std::vector<std::int32_t>(want[i], want[i] + 4))
        << s.connector;
  }
  EXPECT_DOUBLE_EQ(streams[0].scale, 1.0);
  EXPECT_DOUBLE_EQ(streams[1].scale, 2.0);
  EXPECT_FALSE(streams[0].primary);
  EXPECT_TRUE(streams[1].primary);
  wl::MutterDisplays displays;
  wl::testing::expect_displays(displays, {{2, {1280, 0, 1280, 720}}, {1, {0, 0, 1280, 720}}});
}

// A click on the client's patch, and keys typed right after it (the first
// key after a focus change is mutter's trap), arrive as the client reports
// them; so do keys of the whole table's kinds (letters with Shift, Return,
// arrows, function keys).
TEST_F(MutterDesktop, ClicksAndKeysArriveInTheClient) {
  ASSERT_TRUE(start_app());
  wl::MutterPoster poster;
  ASSERT_TRUE(poster.available());
  // The first motion onto the surface; then a motion elsewhere and the
  // press right behind it.
  ASSERT_TRUE(click_the_patch(poster, "motion 100 100"))
      << events() << log_ << "failed calls: " << session_->failed_calls() << "\n"
      << read_file(desktop_->log_file());
  // A person types a moment after the click that moved the focus.
  std::this_thread::sleep_for(300ms);
  for (const auto& [code, down] : wl::testing::kKindsOfKeys) {
    EXPECT_TRUE(poster.post_key(code, down, 0));
  }
  ASSERT_TRUE(wait_for([&] { return events().find("key F5") != std::string::npos; }, 5s))
      << events() << log_;
  EXPECT_EQ(typed(), wl::testing::kKindsOfKeysTyped) << events();
  EXPECT_EQ(session_->failed_calls(), 0u) << log_;
  // A key the table does not know is refused, not sent.
  EXPECT_FALSE(poster.post_key(10, true, 0));
  EXPECT_TRUE(poster.post_scroll_pixels(-80));
}

// The flags of a key event are its modifiers: the Shift flag types a
// capital without a Shift key, and leaves a Shift the operator holds held.
// The first key of the session is one of them (mutter's seat has no
// keyboard before it), right after a click.
TEST_F(MutterDesktop, KeysCarryTheirModifierFlags) {
  ASSERT_TRUE(start_app());
  wl::MutterPoster poster;
  ASSERT_TRUE(point_into_app(poster, "motion 100 100")) << events();
  EXPECT_TRUE(click(poster, 860, 420));
  post_flagged_keys(poster);
}

// Text is typed through the keys of mutter's layout (us here): with the
// levels' shifts, and refused whole when a character is on no key.
TEST_F(MutterDesktop, TextIsTypedThroughTheLayoutsKeys) {
  ASSERT_TRUE(start_app());
  wl::MutterPoster poster;
  ASSERT_TRUE(repeat_until_seen([&] { click(poster, 200, 200); }, "click 200 200")) << events();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(poster.untypable(U"Xé!"), U'é');
  EXPECT_FALSE(poster.type_text(U"Xé!"));
  ASSERT_TRUE(poster.type_text(U"Hi, 5!"));
  expect_typed({"H", "i", "comma", "space", "5", "exclam"});
}

// wl-copy's text is read with the change count advanced; ours is what
// wl-paste gives, also a large one (streamed), and the count does not
// advance for our own write beyond clear_contents.
TEST_F(MutterDesktop, TheClipboardGoesBothWays) {
  for (const char* tool : {"/usr/bin/wl-copy", "/usr/bin/wl-paste"}) {
    if (!fs::exists(tool)) PELM_SKIP_OR_FAIL_UNDER_CI() << "no " << tool;
  }
  // wl-copy needs a seat with a keyboard: mutter adds ours with the first key.
  ASSERT_TRUE(session_->keyboard_key(wl::kEvdevLeftShift, true));
  ASSERT_TRUE(session_->keyboard_key(wl::kEvdevLeftShift, false));
  std::this_thread::sleep_for(300ms);
  wl::CompositorPasteboard board(
      []() -> std::shared_ptr<wl::ClipboardBackend> { return wl::MutterSession::live(); });
  expect_the_clipboard_both_ways(board);
}

// mutter going away ends the session at once: lost, input refused.
// Before an attempt's capture opens mutter's session there is no clipboard
// backend yet; the pasteboard is available then where the compositor offers
// one (what the agent's hello announces), and reads as empty.
TEST(CompositorPasteboard, WithoutABackendItIsAvailableWhereTheCompositorOffersOne) {
  auto none = []() -> std::shared_ptr<wl::ClipboardBackend> { return nullptr; };
  for (const bool offered : {false, true}) {
    wl::CompositorPasteboard board(none, {}, [offered] { return offered; });
    EXPECT_EQ(board.available(), offered);
    EXPECT_FALSE(board.data_for_type(pb::kTypeString).has_value());
    EXPECT_FALSE(board.write_items({pb::Item::of(pb::kTypeString, "x")}));
  }
  EXPECT_FALSE(wl::CompositorPasteboard(none).available());
}

TEST_F(MutterDesktop, TheSessionIsLostWhenMutterGoes) {
  wl::MutterPoster poster;
  ASSERT_TRUE(poster.post_mouse(linux_host::input::kMouseMoved, 10, 10, 0, 0));
  desktop_->kill_compositor();
  EXPECT_TRUE(wait_for([&] { return session_->lost(); }, 5s)) << log_;
  EXPECT_FALSE(session_->lost_reason().empty());
  EXPECT_FALSE(poster.post_mouse(linux_host::input::kMouseMoved, 20, 20, 0, 0));
  EXPECT_FALSE(poster.post_key(0, true, 0));
  EXPECT_EQ(wl::MutterSession::live(), nullptr);
}

}  // namespace
