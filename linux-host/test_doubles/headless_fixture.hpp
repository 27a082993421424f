// The fixture of the tests that run our layers on a headless desktop of
// headless_session.hpp (mutter's, sway's): the desktop started with the
// monitors the test asks for (as an account of the test's own where the
// compositor refuses root and the test runs as root), this process made the
// desktop's agent (the layers find the compositor in its environment), the
// layers' session opened on it, the GTK 3 test client (wayland_app.py) on it
// with its events in a file, and the input those tests begin with. A desktop
// that does not come up skips the test on a developer's machine and fails
// it, with the desktop's log, where CI is set. TearDown ends it all, the
// client first and the account last.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux-host/desktop/displays.hpp"
#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"
#include "linux-host/facilities/wayland/compositor_poster.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_session.hpp"
#include "linux-host/test_doubles/scratch_account.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace linux_host::wayland::testing {

// The keys of the table's kinds as a person types them (kVK_ANSI_A,
// Shift+A, Return, Left arrow, F5, by the platform's key codes, each down
// and up), and what the test client reports for them.
inline constexpr std::pair<std::uint16_t, bool> kKindsOfKeys[] = {
    {0, true},  {0, false},  {56, true},  {0, true},    {0, false}, {56, false},
    {36, true}, {36, false}, {123, true}, {123, false}, {96, true}, {96, false}};
inline const std::vector<std::string> kKindsOfKeysTyped = {"a", "A", "Return", "Left", "F5"};

// What a display layer of the desktop says: the displays `want` by id,
// the main one first, each active with its bounds, and no display after
// the last (inactive, the zero rectangle).
inline void expect_displays(
    linux_host::display::DisplayLayer& displays,
    const std::vector<std::pair<std::uint32_t, linux_host::display::Rect>>& want) {
  std::vector<std::uint32_t> ids;
  std::uint32_t next = 1;
  for (const auto& [id, bounds] : want) {
    ids.push_back(id);
    next = std::max(next, id + 1);
    EXPECT_TRUE(displays.is_active(id)) << id;
    EXPECT_EQ(displays.bounds(id), bounds) << id;
  }
  EXPECT_EQ(displays.active_displays(), ids);
  EXPECT_EQ(displays.main_display(), ids.empty() ? 0u : ids.front());
  EXPECT_FALSE(displays.is_active(next));
  EXPECT_EQ(displays.bounds(next), linux_host::display::Rect{}) << next;
}

template <class Desktop, class Session>
class HeadlessDesktopTest : public ::testing::Test {
 protected:
  // `account`: the name of the account made for the desktop when the test
  // runs as root (for a compositor that refuses root); nullptr: it runs as
  // the test's own user. `monitors`: as HeadlessOptions has them (none: one
  // of 1280x720).
  explicit HeadlessDesktopTest(const char* account, std::vector<HeadlessMonitor> monitors = {})
      : account_name_(account), monitors_(std::move(monitors)) {}

  void SetUp() override {
    typename Desktop::Options options;
    if (account_name_ != nullptr && ::geteuid() == 0) {
      auto made = linux_host::testing::ScratchAccount::create_ordinary(account_name_);
      if (!made) PELM_SKIP_OR_FAIL_UNDER_CI() << "no account for the desktop (useradd failed)";
      account_.emplace(std::move(*made));
      options.as = account_->ids();
    }
    options.monitors = monitors_;
    std::string why;
    auto started = Desktop::start(options, &why);
    if (!started) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
    desktop_.emplace(std::move(*started));
    env_ = desktop_->client_environment();
    // This process is the desktop's agent: the layers find the compositor
    // (and its bus, where it has one) in its environment.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    env_.emplace_back("GDK_BACKEND", "wayland");
    env_.emplace_back("NO_AT_BRIDGE", "1");
    env_.emplace_back("HOME", desktop_->home().string());
    std::string failed;
    session_ = open_session(failed);
    ASSERT_NE(session_, nullptr) << failed << "\n"
                                 << linux_host::testing::read_file(desktop_->log_file());
  }
  void TearDown() override {
    app_.reset();
    session_.reset();
    desktop_.reset();
    account_.reset();
  }

  // The layers' session on the desktop; nullptr (with the reason in
  // `failed`) fails the test.
  virtual std::shared_ptr<Session> open_session(std::string& failed) = 0;

  // The account the desktop and its clients run as; none: the test's own.
  std::optional<std::pair<uid_t, gid_t>> as() const {
    return account_ ? std::optional(account_->ids()) : std::nullopt;
  }

  // The GTK client, full screen, with its events in a file (and a scene of
  // its own, when given); a failure, with what the client printed, when it
  // does not show in time.
  ::testing::AssertionResult start_app(const std::string& scene = "") {
    events_ = desktop_->home() / "events";
    linux_host::testing::Env env = env_;
    env.emplace_back("WAYLAND_APP_EVENTS", events_.string());
    if (!scene.empty()) env.emplace_back("WAYLAND_APP_SCENE", scene);
    const auto output = desktop_->home() / "app.out";
    app_ = std::make_unique<linux_host::testing::Client>(
        std::vector<std::string>{"/usr/bin/python3", linux_host::testing::readable_copy(
                                                         PELM_WAYLAND_APP, desktop_->home())},
        env, "", output, as());
    if (linux_host::testing::wait_for(
            [&] { return events().find("ready 1280 720") != std::string::npos; },
            std::chrono::seconds(15))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the client did not show; its events:\n"
                                         << events() << "its output:\n"
                                         << linux_host::testing::read_file(output);
  }
  std::string events() const { return linux_host::testing::read_file(events_); }
  std::vector<std::string> typed() const { return linux_host::testing::typed_keys(events()); }

  // Posts with `post` every 100 ms until the client reports `seen`, for up
  // to 10 s: a busy compositor takes a while before a new surface gets
  // pointer events, and the operator's first input comes once the window
  // is shown.
  bool repeat_until_seen(const std::function<void()>& post, const std::string& seen) {
    return linux_host::testing::wait_for(
        [&] {
          post();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return events().find(seen) != std::string::npos;
        },
        std::chrono::seconds(10));
  }
  // The pointer moved to 100,100 until the client reports `seen` (its
  // motion there, or any event there where the compositor sends no motion
  // to where the pointer stands).
  bool point_into_app(linux_host::input::EventPoster& poster, const std::string& seen) {
    return repeat_until_seen(
        [&] { poster.post_mouse(linux_host::input::kMouseMoved, 100, 100, 0, 0); }, seen);
  }
  // A click of the left button at x,y (down and up); whether both were
  // posted.
  static bool click(linux_host::input::EventPoster& poster, double x, double y) {
    const bool down = poster.post_mouse(linux_host::input::kLeftMouseDown, x, y, 0, 1);
    return poster.post_mouse(linux_host::input::kLeftMouseUp, x, y, 0, 1) && down;
  }
  // The operator's first input on the client: the pointer into it (as
  // point_into_app), a motion elsewhere and a click on its red patch at
  // 860,420 right behind it; whether the client reports the click.
  bool click_the_patch(linux_host::input::EventPoster& poster, const std::string& seen) {
    if (!point_into_app(poster, seen)) return false;
    EXPECT_TRUE(poster.post_mouse(linux_host::input::kMouseMoved, 300, 300, 0, 0));
    EXPECT_TRUE(click(poster, 860, 420));
    return linux_host::testing::wait_for(
        [&] { return events().find("click 860 420") != std::string::npos; },
        std::chrono::seconds(5));
  }
  // The keys of kFlaggedKeys posted with their flags: Shift is held after
  // each as the table says, and the client types what the table says.
  void post_flagged_keys(CompositorPoster& poster) {
    for (const auto& k : linux_host::testing::kFlaggedKeys) {
      EXPECT_TRUE(poster.post_key(k.key_code, k.down, k.flags));
      EXPECT_EQ(poster.key_held(56), k.shift_held) << k.key_code << (k.down ? " down" : " up");
    }
    expect_typed(linux_host::testing::kFlaggedKeysTyped);
  }
  // The client reports the keys `want` (waited for up to 5 s), and no
  // others.
  void expect_typed(const std::vector<std::string>& want) {
    ASSERT_TRUE(linux_host::testing::wait_for([&] { return typed().size() >= want.size(); },
                                              std::chrono::seconds(5)))
        << events();
    EXPECT_EQ(typed(), want) << events();
  }

  // The clipboard both ways through `board`, with wl-copy and wl-paste as
  // the other application: wl-copy's text is read with the change count
  // advanced; then ours (a text, a large HTML one, streamed, and the items
  // `more`) is what wl-paste gives, as often as it is asked for (the text
  // twice, the HTML, then `more_pastes`: a type and what it gives), and the
  // count does not advance for our own write beyond clear_contents.
  void expect_the_clipboard_both_ways(
      CompositorPasteboard& board, const std::vector<linux_host::pasteboard::Item>& more = {},
      const std::vector<std::pair<std::string, std::string>>& more_pastes = {}) {
    namespace pb = linux_host::pasteboard;
    ASSERT_TRUE(board.available());
    const auto before = board.change_count();
    const std::string theirs = "copied with wl-copy ✓";
    const auto copied = desktop_->home() / "copy.out";
    linux_host::testing::Client copy(
        {"/usr/bin/wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"}, env_, theirs,
        copied, as());
    ASSERT_TRUE(linux_host::testing::wait_for([&] { return board.change_count() > before; },
                                              std::chrono::seconds(10)))
        << session_log() << linux_host::testing::read_file(copied);
    EXPECT_EQ(board.length_for_type(pb::kTypeString), theirs.size());
    const auto text = board.data_for_type(pb::kTypeString);
    ASSERT_TRUE(text.has_value()) << session_log();
    EXPECT_EQ(std::string(text->begin(), text->end()), theirs);
    EXPECT_FALSE(board.data_for_type(pb::kTypePng).has_value());

    const auto cleared = board.clear_contents();
    EXPECT_GT(cleared, board.change_count() - 1);
    std::string large(3 << 20, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i % 26);
    const std::string ours = "ours, pasted with wl-paste";
    std::vector<pb::Item> items{pb::Item::of(pb::kTypeString, ours),
                                pb::Item::of(pb::kTypeHtml, large)};
    items.insert(items.end(), more.begin(), more.end());
    ASSERT_TRUE(board.write_items(items));
    std::vector<std::pair<std::string, std::string>> pastes{{"text/plain;charset=utf-8", ours},
                                                            {"text/plain;charset=utf-8", ours},
                                                            {"text/html", large}};
    pastes.insert(pastes.end(), more_pastes.begin(), more_pastes.end());
    for (const auto& [type, want] : pastes) EXPECT_EQ(paste(type), want) << type;
    EXPECT_EQ(board.change_count(), cleared);
    const auto read = board.data_for_type(pb::kTypeString);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(read->begin(), read->end()), ours);
  }
  // What wl-paste gives of `type` (its exit checked).
  std::string paste(const std::string& type) const {
    const auto out = desktop_->home() / "pasted";
    linux_host::testing::Client p({"/usr/bin/wl-paste", "--no-newline", "--type", type}, env_, "",
                                  out, as());
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << linux_host::testing::read_file(out);
    return linux_host::testing::read_file(out);
  }
  // What the layers' session logged, for a failure's message.
  virtual std::string session_log() const { return ""; }

  std::optional<linux_host::testing::ScratchAccount> account_;
  std::optional<Desktop> desktop_;
  std::shared_ptr<Session> session_;
  linux_host::testing::Env env_;
  std::filesystem::path events_;
  std::unique_ptr<linux_host::testing::Client> app_;

 private:
  const char* account_name_;
  std::vector<HeadlessMonitor> monitors_;
};

}  // namespace linux_host::wayland::testing
