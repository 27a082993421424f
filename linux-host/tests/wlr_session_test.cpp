// A wlroots compositor as our layers use it: headless sway (as an account of
// the test's own when the test runs as root), its outputs as displays, input
// through the virtual pointer and keyboard into a GTK 3 Wayland client that
// reports what it got, typed text and the text the keymap cannot type, the
// clipboard both ways with wl-copy and wl-paste as the other application,
// frames copied on change with the changed rectangles and a descriptor that
// wakes a caller for each (and for good once the session is lost or
// closed), and the session's loss when sway goes.
#include "linux-host/facilities/wayland/wlr_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"
#include "linux-host/facilities/wayland/wlr_displays.hpp"
#include "linux-host/facilities/wayland/wlr_poster.hpp"
#include "linux-host/session/backend_choice.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_fixture.hpp"
#include "linux-host/test_doubles/headless_sway.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
namespace wl = linux_host::wayland;
namespace choice = linux_host::session;
namespace pb = linux_host::pasteboard;
using namespace std::chrono_literals;
using linux_host::testing::Client;
using linux_host::testing::Env;
using linux_host::testing::read_file;
using linux_host::testing::wait_for;

// Whether `fd` becomes readable within `ms` milliseconds.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

class SwayDesktop
    : public wl::testing::HeadlessDesktopTest<wl::testing::HeadlessSway, wl::WlrSession> {
 protected:
  // sway refuses root: as root it runs as an account of the test's own.
  explicit SwayDesktop(std::vector<wl::testing::HeadlessMonitor> monitors = {})
      : HeadlessDesktopTest("pelmsw", std::move(monitors)) {}
  std::shared_ptr<wl::WlrSession> open_session(std::string&) override {
    return wl::WlrSession::shared();
  }

  // The tests' name for the desktop.
  std::optional<wl::testing::HeadlessSway>& sway_ = desktop_;
};

TEST_F(SwayDesktop, TheBackendIsFoundAndTheOutputIsTheDisplay) {
  const auto p = wl::probe({"", sway_->wayland_socket()});
  EXPECT_TRUE(p.screencopy && p.virtual_pointer && p.virtual_keyboard && p.data_control);
  EXPECT_EQ(choice::backend_of(p), choice::Backend::wlroots);
  EXPECT_TRUE(choice::serves_screen_capture(p) && choice::serves_input(p) &&
              choice::serves_clipboard(p));

  const auto outputs = session_->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "HEADLESS-1");
  EXPECT_EQ(outputs[0].x, 0);
  EXPECT_EQ(outputs[0].y, 0);
  EXPECT_EQ(outputs[0].width, 1280);
  EXPECT_EQ(outputs[0].height, 720);
  EXPECT_TRUE(session_->has_pointer() && session_->has_keyboard());
  // One session for the process.
  EXPECT_EQ(wl::WlrSession::shared(), session_);
  wl::WlrootsDisplays displays;
  wl::testing::expect_displays(displays, {{1, {0, 0, 1280, 720}}});
}

// Two outputs side by side, the second of 1920x1080 pixels at scale 1.5:
// each output's place and size are the layout's (xdg-output), not
// wl_output's (which gives (0,0) for both and a scale of 2).
class SwayTwoOutputs : public SwayDesktop {
 protected:
  SwayTwoOutputs() : SwayDesktop({{1280, 720, 1.0, false}, {1920, 1080, 1.5, false}}) {}
};

TEST_F(SwayTwoOutputs, EachOutputHasItsPlaceAndLogicalSize) {
  const auto outputs = session_->outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].name, "HEADLESS-1");
  EXPECT_EQ(outputs[1].name, "HEADLESS-2");
  const std::int32_t want[2][6] = {{0, 0, 1280, 720, 1280, 720}, {1280, 0, 1280, 720, 1920, 1080}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& o = outputs[i];
    EXPECT_TRUE(o.logical) << o.name;
    EXPECT_EQ(
        (std::vector<std::int32_t>{o.x, o.y, o.width, o.height, o.pixel_width, o.pixel_height}),
        std::vector<std::int32_t>(want[i], want[i] + 6))
        << o.name;
  }
  EXPECT_DOUBLE_EQ(outputs[0].scale, 1.0);
  EXPECT_DOUBLE_EQ(outputs[1].scale, 1.5);
  EXPECT_EQ(outputs[1].integer_scale, 2);
  wl::WlrootsDisplays displays;
  wl::testing::expect_displays(displays, {{1, {0, 0, 1280, 720}}, {2, {1280, 0, 1280, 720}}});
}

// A click on the client's patch, the keys of the table's kinds (a letter,
// with Shift, Return, an arrow, a function key) and typed text arrive as the
// client reports them; text with a character the keymap has no key for is
// refused whole.
TEST_F(SwayDesktop, ClicksKeysAndTextArriveInTheClient) {
  ASSERT_TRUE(start_app());
  wl::WlrootsPoster poster;
  ASSERT_TRUE(poster.available());
  // The compositor sends no motion to where the pointer stands.
  ASSERT_TRUE(click_the_patch(poster, " 100 100")) << events();
  EXPECT_EQ(poster.pointer_location(), std::make_pair(860.0, 420.0));

  for (const auto& [code, down] : wl::testing::kKindsOfKeys) {
    EXPECT_TRUE(poster.post_key(code, down, 0));
    if (code == 56) {
      EXPECT_EQ(poster.key_held(56), down);
    }
  }
  ASSERT_TRUE(wait_for([&] { return events().find("key F5") != std::string::npos; }, 5s))
      << events();
  EXPECT_EQ(typed(), wl::testing::kKindsOfKeysTyped) << events();

  // The keymap is the XKB default (us): é is on no key, and nothing of the
  // text is typed; text it has keys for is typed with the levels' shifts.
  EXPECT_EQ(poster.untypable(U"Xé!"), U'é');
  EXPECT_FALSE(poster.type_text(U"Xé!"));
  EXPECT_EQ(poster.untypable(U"Hi, 5!"), std::nullopt);
  EXPECT_TRUE(poster.type_text(U"Hi, 5!"));
  std::vector<std::string> want = wl::testing::kKindsOfKeysTyped;
  want.insert(want.end(), {"H", "i", "comma", "space", "5", "exclam"});
  expect_typed(want);
  // A key the table does not know is refused, not sent.
  EXPECT_FALSE(poster.post_key(10, true, 0));
  EXPECT_TRUE(poster.post_scroll_pixels(-80));
  EXPECT_TRUE(poster.post_wheel_steps(1, -1));
}

// The flags of a key event are its modifiers: the Shift flag types a
// capital without a Shift key, and leaves a Shift the operator holds held.
TEST_F(SwayDesktop, KeysCarryTheirModifierFlags) {
  ASSERT_TRUE(start_app());
  wl::WlrootsPoster poster;
  ASSERT_TRUE(point_into_app(poster, " 100 100")) << events();
  post_flagged_keys(poster);
}

// wl-copy's text is read with the change count advanced; ours is what
// wl-paste gives, also a large one (streamed) and as often as it is asked
// for, and the count does not advance for our own write beyond
// clear_contents.
TEST_F(SwayDesktop, TheClipboardGoesBothWays) {
  for (const char* tool : {"/usr/bin/wl-copy", "/usr/bin/wl-paste"}) {
    if (!fs::exists(tool)) PELM_SKIP_OR_FAIL_UNDER_CI() << "no " << tool;
  }
  wl::CompositorPasteboard board(
      []() -> std::shared_ptr<wl::ClipboardBackend> { return wl::WlrSession::shared(); });
  ASSERT_NO_FATAL_FAILURE(
      expect_the_clipboard_both_ways(board, {pb::Item::of(pb::kTypeFileUrl, "file:///tmp/a%20b")},
                                     {{"text/uri-list", "file:///tmp/a%20b\r\n"}}));
  const auto cleared = board.change_count();

  // Another application takes it over: the count moves on, ours is gone.
  Client again({"/usr/bin/wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"}, env_,
               "second", sway_->home() / "copy2.out", as());
  ASSERT_TRUE(wait_for([&] { return board.change_count() > cleared; }, 10s));
  const auto second = board.data_for_type(pb::kTypeString);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::string(second->begin(), second->end()), "second");
}

// Frames come when the screen changes, with the rectangles that changed:
// the whole output first, then only about the square the client turns
// white and black; the pixels are the client's.
TEST_F(SwayDesktop, FramesComeOnChangeWithTheChangedRectangles) {
  ASSERT_TRUE(start_app("typing"));
  auto copy = session_->screen_copy(0);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  auto next = [&](wl::ScreenCopy::Frame& out, std::vector<std::uint8_t>& pixels) {
    return wait_for(
        [&] {
          return (*copy)->take([&](const wl::ScreenCopy::Frame& f) {
            out = f;
            pixels.assign(f.pixels, f.pixels + static_cast<std::size_t>(f.stride) * f.height);
            out.pixels = pixels.data();
          });
        },
        5s);
  };
  wl::ScreenCopy::Frame frame;
  std::vector<std::uint8_t> pixels;
  ASSERT_TRUE(next(frame, pixels)) << (*copy)->failure();
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(frame.height, 720);
  EXPECT_EQ(frame.damage, (std::vector<wl::ScreenCopy::Rect>{{0, 0, 1280, 720}}));
  // The red patch at 700,300 (B, G, R order).
  const std::uint8_t* red = pixels.data() + 400 * frame.stride + 800 * 4;
  EXPECT_NEAR(red[0], 0x24, 2);
  EXPECT_NEAR(red[1], 0x1B, 2);
  EXPECT_NEAR(red[2], 0xE0, 2);
  // Later frames: the square's changes, each a small part of the screen
  // that holds the square.
  int small = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(next(frame, pixels)) << (*copy)->failure();
    ASSERT_FALSE(frame.damage.empty());
    std::int64_t area = 0;
    bool holds_square = false;
    for (const auto& r : frame.damage) {
      area += static_cast<std::int64_t>(r.width) * r.height;
      holds_square = holds_square ||
                     (r.x <= 100 && r.y <= 100 && r.x + r.width >= 140 && r.y + r.height >= 140);
    }
    if (area < 1280 * 720 / 10 && holds_square) ++small;
  }
  EXPECT_GE(small, 5);
  // A still screen sends nothing, and its descriptor does not wake a
  // caller that sleeps on it.
  ::kill(-app_->pid(), SIGSTOP);
  std::this_thread::sleep_for(300ms);
  (*copy)->take([](const wl::ScreenCopy::Frame&) {});
  const int ready = (*copy)->ready_fd();
  ASSERT_GE(ready, 0);
  EXPECT_FALSE(readable_within(ready, 1000));
  EXPECT_FALSE((*copy)->take([](const wl::ScreenCopy::Frame&) {}));
  // The next change wakes it, and the frame is there to take; taken, the
  // descriptor is quiet again.
  ::kill(-app_->pid(), SIGCONT);
  ASSERT_TRUE(readable_within(ready, 5000));
  EXPECT_TRUE((*copy)->take([](const wl::ScreenCopy::Frame&) {}));
  ::kill(-app_->pid(), SIGSTOP);
  std::this_thread::sleep_for(300ms);
  (*copy)->take([](const wl::ScreenCopy::Frame&) {});
  EXPECT_FALSE(readable_within(ready, 500));
  ::kill(-app_->pid(), SIGCONT);
  EXPECT_FALSE((*copy)->failed());
}

// sway going away ends the session at once: lost, input and copies refused.
TEST_F(SwayDesktop, TheSessionIsLostWhenSwayGoes) {
  auto copy = session_->screen_copy(0);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  wl::WlrootsPoster poster;
  ASSERT_TRUE(poster.post_mouse(linux_host::input::kMouseMoved, 10, 10, 0, 0));
  // The first frame taken: a caller sleeping on the copy's descriptor now
  // has nothing to wake it but the loss.
  ASSERT_TRUE(wait_for([&] { return (*copy)->take([](const wl::ScreenCopy::Frame&) {}); }, 5s));
  sway_->kill_compositor();
  EXPECT_TRUE(readable_within((*copy)->ready_fd(), 5000));
  EXPECT_TRUE(wait_for([&] { return session_->lost(); }, 5s));
  EXPECT_FALSE(session_->lost_reason().empty());
  EXPECT_TRUE((*copy)->failed());
  // It stays readable: a caller that asks again does not sleep.
  EXPECT_FALSE((*copy)->take([](const wl::ScreenCopy::Frame&) {}));
  EXPECT_TRUE(readable_within((*copy)->ready_fd(), 0));
  EXPECT_FALSE(session_->pointer_motion(20, 20));
  EXPECT_FALSE(session_->keyboard_key(30, true));
  EXPECT_FALSE(poster.post_key(0, true, 0));
  EXPECT_FALSE(session_->screen_copy(0).has_value());
}

// Closing the session wakes a caller sleeping on a copy, which then finds
// the copy failed.
TEST_F(SwayDesktop, ClosingTheSessionWakesItsCopies) {
  auto copy = session_->screen_copy(0);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  ASSERT_TRUE(wait_for([&] { return (*copy)->take([](const wl::ScreenCopy::Frame&) {}); }, 5s));
  session_->close();
  EXPECT_TRUE(readable_within((*copy)->ready_fd(), 1000));
  EXPECT_TRUE((*copy)->failed());
}

}  // namespace
