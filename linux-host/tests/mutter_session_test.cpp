// GNOME's compositor as our layers use it: a remote-desktop session with its
// screen cast on a headless mutter, input posted through it into a GTK 3
// Wayland client that reports what it got, the clipboard both ways with
// wl-copy and wl-paste as the other application, and the session's loss when
// mutter goes.
#include "linux-host/facilities/wayland/mutter_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"
#include "linux-host/facilities/wayland/evdev_keys.hpp"
#include "linux-host/facilities/wayland/mutter_displays.hpp"
#include "linux-host/facilities/wayland/mutter_poster.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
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

class MutterDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    wl::testing::HeadlessMutter::Options options;
    choose(options);
    auto started = wl::testing::HeadlessMutter::start(options, &why);
    if (!started) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
    mutter_.emplace(std::move(*started));
    env_ = mutter_->client_environment();
    // This process is the desktop's agent: the layers find the compositor's
    // socket in its environment.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    env_.emplace_back("GDK_BACKEND", "wayland");
    env_.emplace_back("NO_AT_BRIDGE", "1");
    env_.emplace_back("HOME", mutter_->home().string());
    auto session = wl::MutterSession::acquire_on(
        mutter_->bus_address(), [this](const std::string& l) { log_ += l + "\n"; });
    ASSERT_TRUE(session.has_value()) << session.error() << "\n" << read_file(mutter_->log_file());
    session_ = *session;
  }
  void TearDown() override {
    session_.reset();
    mutter_.reset();
  }

  // The desktop's monitors, when a test needs other than one of 1280x720.
  virtual void choose(wl::testing::HeadlessMutter::Options&) {}

  // The GTK client, full screen, with its events in a file.
  bool start_app() {
    events_ = mutter_->home() / "events";
    Env env = env_;
    env.emplace_back("WAYLAND_APP_EVENTS", events_.string());
    app_ = std::make_unique<Client>(std::vector<std::string>{"/usr/bin/python3", PELM_WAYLAND_APP},
                                    env, "", mutter_->home() / "app.out");
    return wait_for([&] { return read_file(events_).find("ready 1280 720") != std::string::npos; },
                    15s);
  }
  std::string events() const { return read_file(events_); }
  std::vector<std::string> typed() const { return linux_host::testing::typed_keys(events()); }

  std::optional<wl::testing::HeadlessMutter> mutter_;
  std::shared_ptr<wl::MutterSession> session_;
  Env env_;
  std::string log_;
  fs::path events_;
  std::unique_ptr<Client> app_;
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
  auto again = wl::MutterSession::acquire_on(mutter_->bus_address());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, session_);
  wl::MutterDisplays displays;
  EXPECT_EQ(displays.active_displays(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(displays.bounds(1), (linux_host::display::Rect{0, 0, 1280, 720}));
  EXPECT_FALSE(displays.is_active(2));
}

// Two monitors in a logical layout, the second of 2560x1440 pixels at scale
// 2 and the primary one: each stream has its monitor's place and logical
// size, and its scale; the primary one is the main display, listed first.
class MutterTwoMonitors : public MutterDesktop {
 protected:
  void choose(wl::testing::HeadlessMutter::Options& options) override {
    options.monitors = {{1280, 720, 1.0, false}, {2560, 1440, 2.0, true}};
  }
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
  EXPECT_EQ(displays.main_display(), 2u);
  EXPECT_EQ(displays.active_displays(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(displays.bounds(2), (linux_host::display::Rect{1280, 0, 1280, 720}));
}

// A click on the client's patch, and keys typed right after it (the first
// key after a focus change is mutter's trap), arrive as the client reports
// them; so do keys of the whole table's kinds (letters with Shift, Return,
// arrows, function keys).
TEST_F(MutterDesktop, ClicksAndKeysArriveInTheClient) {
  ASSERT_TRUE(start_app()) << events() << read_file(mutter_->home() / "app.out");
  wl::MutterPoster poster;
  ASSERT_TRUE(poster.available());
  using linux_host::input::kLeftMouseDown;
  using linux_host::input::kLeftMouseUp;
  using linux_host::input::kMouseMoved;
  // The first motion onto the surface and the press right behind it.
  // The operator's first input comes once the window is shown: a busy
  // mutter takes a while before a new surface gets pointer events, so the
  // pointer is moved until the client sees it. Then a motion elsewhere and
  // the press right behind it.
  ASSERT_TRUE(wait_for(
      [&] {
        poster.post_mouse(kMouseMoved, 100, 100, 0, 0);
        std::this_thread::sleep_for(100ms);
        return events().find("motion 100 100") != std::string::npos;
      },
      10s))
      << events();
  EXPECT_TRUE(poster.post_mouse(kMouseMoved, 300, 300, 0, 0));
  EXPECT_TRUE(poster.post_mouse(kLeftMouseDown, 860, 420, 0, 1));
  EXPECT_TRUE(poster.post_mouse(kLeftMouseUp, 860, 420, 0, 1));
  ASSERT_TRUE(wait_for([&] { return events().find("click 860 420") != std::string::npos; }, 5s))
      << events() << log_ << "failed calls: " << session_->failed_calls() << "\n"
      << read_file(mutter_->log_file());
  // A person types a moment after the click that moved the focus.
  std::this_thread::sleep_for(300ms);
  // kVK_ANSI_A, Shift+A, Return, Left arrow, F5.
  const std::pair<std::uint16_t, bool> keys[] = {
      {0, true},  {0, false},  {56, true},  {0, true},    {0, false}, {56, false},
      {36, true}, {36, false}, {123, true}, {123, false}, {96, true}, {96, false}};
  for (const auto& [code, down] : keys) EXPECT_TRUE(poster.post_key(code, down, 0));
  ASSERT_TRUE(wait_for([&] { return events().find("key F5") != std::string::npos; }, 5s))
      << events() << log_;
  std::vector<std::string> typed;
  std::istringstream lines(events());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("key ") && line != "key Shift_L" && line != "key Control_L") {
      typed.push_back(line.substr(4));
    }
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"a", "A", "Return", "Left", "F5"})) << events();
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
  ASSERT_TRUE(start_app()) << events() << read_file(mutter_->home() / "app.out");
  wl::MutterPoster poster;
  using linux_host::input::kLeftMouseDown;
  using linux_host::input::kLeftMouseUp;
  using linux_host::input::kMouseMoved;
  ASSERT_TRUE(wait_for(
      [&] {
        poster.post_mouse(kMouseMoved, 100, 100, 0, 0);
        std::this_thread::sleep_for(100ms);
        return events().find("motion 100 100") != std::string::npos;
      },
      10s))
      << events();
  EXPECT_TRUE(poster.post_mouse(kLeftMouseDown, 860, 420, 0, 1));
  EXPECT_TRUE(poster.post_mouse(kLeftMouseUp, 860, 420, 0, 1));
  for (const auto& k : linux_host::testing::kFlaggedKeys) {
    EXPECT_TRUE(poster.post_key(k.key_code, k.down, k.flags));
    EXPECT_EQ(poster.key_held(56), k.shift_held) << k.key_code << (k.down ? " down" : " up");
  }
  const auto& want = linux_host::testing::kFlaggedKeysTyped;
  ASSERT_TRUE(wait_for([&] { return typed().size() >= want.size(); }, 5s)) << events() << log_;
  EXPECT_EQ(typed(), want) << events();
}

// Text is typed through the keys of mutter's layout (us here): with the
// levels' shifts, and refused whole when a character is on no key.
TEST_F(MutterDesktop, TextIsTypedThroughTheLayoutsKeys) {
  ASSERT_TRUE(start_app()) << events() << read_file(mutter_->home() / "app.out");
  wl::MutterPoster poster;
  ASSERT_TRUE(wait_for(
      [&] {
        poster.post_mouse(linux_host::input::kLeftMouseDown, 200, 200, 0, 1);
        poster.post_mouse(linux_host::input::kLeftMouseUp, 200, 200, 0, 1);
        std::this_thread::sleep_for(100ms);
        return events().find("click 200 200") != std::string::npos;
      },
      10s))
      << events();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(poster.untypable(U"Xé!"), U'é');
  EXPECT_FALSE(poster.type_text(U"Xé!"));
  ASSERT_TRUE(poster.type_text(U"Hi, 5!"));
  const std::vector<std::string> want = {"H", "i", "comma", "space", "5", "exclam"};
  std::vector<std::string> typed;
  ASSERT_TRUE(wait_for(
      [&] {
        typed = linux_host::testing::typed_keys(events());
        return typed.size() >= want.size();
      },
      5s))
      << events();
  EXPECT_EQ(typed, want) << events();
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
  ASSERT_TRUE(board.available());
  const auto before = board.change_count();
  Client copy({"/usr/bin/wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"}, env_,
              "copied with wl-copy ✓", mutter_->home() / "copy.out");
  ASSERT_TRUE(wait_for([&] { return board.change_count() > before; }, 10s))
      << log_ << read_file(mutter_->home() / "copy.out");
  EXPECT_EQ(board.length_for_type(pb::kTypeString), std::string("copied with wl-copy ✓").size());
  const auto text = board.data_for_type(pb::kTypeString);
  ASSERT_TRUE(text.has_value()) << log_;
  EXPECT_EQ(std::string(text->begin(), text->end()), "copied with wl-copy ✓");
  EXPECT_FALSE(board.data_for_type(pb::kTypePng).has_value());

  auto paste = [&](const std::string& type) {
    const fs::path out = mutter_->home() / "pasted";
    Client p({"/usr/bin/wl-paste", "--no-newline", "--type", type}, env_, "", out);
    EXPECT_EQ(p.wait(10s), 0) << read_file(out);
    return read_file(out);
  };
  const auto cleared = board.clear_contents();
  EXPECT_GT(cleared, board.change_count() - 1);
  std::string large(3 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i % 26);
  pb::Item item = pb::Item::of(pb::kTypeString, "ours, pasted with wl-paste");
  pb::Item html = pb::Item::of(pb::kTypeHtml, large);
  ASSERT_TRUE(board.write_items({item, html}));
  EXPECT_EQ(paste("text/plain;charset=utf-8"), "ours, pasted with wl-paste");
  // The same type again: every request is answered.
  EXPECT_EQ(paste("text/plain;charset=utf-8"), "ours, pasted with wl-paste");
  EXPECT_EQ(paste("text/html"), large);
  EXPECT_EQ(board.change_count(), cleared);
  const auto ours = board.data_for_type(pb::kTypeString);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(std::string(ours->begin(), ours->end()), "ours, pasted with wl-paste");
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
  mutter_->kill_compositor();
  EXPECT_TRUE(wait_for([&] { return session_->lost(); }, 5s)) << log_;
  EXPECT_FALSE(session_->lost_reason().empty());
  EXPECT_FALSE(poster.post_mouse(linux_host::input::kMouseMoved, 20, 20, 0, 0));
  EXPECT_FALSE(poster.post_key(0, true, 0));
  EXPECT_EQ(wl::MutterSession::live(), nullptr);
}

}  // namespace
