// Synthetic input of the accessibility library on Wayland desktops: the
// event calls post through the compositor's backend (headless sway's virtual
// pointer and keyboard, headless mutter's remote desktop) into a GTK 3
// client that reports what it got: a click, keys with Shift, typed text,
// and text with a character the layout has no key for, which is refused
// whole. A process keeps the desktop it first found, so each case needs a
// process of its own (as CTest runs them).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libraries/quarl/quarl-macos/src/input/input.hpp"
#include "linux-host/desktop/cg_events.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_mutter.hpp"
#include "linux-host/test_doubles/headless_sway.hpp"
#include "linux-host/test_doubles/scratch_account.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = linux_host::input_events;
namespace wlt = linux_host::wayland::testing;
namespace qi = quarl_macos::input;
using linux_host::testing::Client;
using linux_host::testing::Env;
using linux_host::testing::read_file;
using linux_host::testing::wait_for;
using quarl_core::input::Key;
using quarl_core::input::KeyKind;
using quarl_core::input::MouseButton;
using namespace std::chrono_literals;

class WaylandInput : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    fs::path home;
    if (GetParam() == "sway") {
      wlt::HeadlessSway::Options options;
      if (::geteuid() == 0) {
        auto made = linux_host::testing::ScratchAccount::create_ordinary("pelmqi");
        if (!made) PELM_SKIP_OR_FAIL_UNDER_CI() << "no account for sway (which refuses root)";
        account_.emplace(std::move(*made));
        options.as = account_->ids();
      }
      auto started = wlt::HeadlessSway::start(options, &why);
      if (!started) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
      sway_.emplace(std::move(*started));
      env_ = sway_->client_environment();
      home = sway_->home();
    } else {
      auto started = wlt::HeadlessMutter::start({}, &why);
      if (!started) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
      mutter_.emplace(std::move(*started));
      env_ = mutter_->client_environment();
      home = mutter_->home();
    }
    // This process is the desktop's accessibility worker: the event calls
    // find the compositor in its environment.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("DISPLAY");
    ev::use_x_server();
    events_ = home / "events";
    Env env = env_;
    env.emplace_back("GDK_BACKEND", "wayland");
    env.emplace_back("NO_AT_BRIDGE", "1");
    env.emplace_back("HOME", home.string());
    env.emplace_back("WAYLAND_APP_EVENTS", events_.string());
    std::optional<std::pair<uid_t, gid_t>> as;
    if (account_) as = account_->ids();
    app_ = std::make_unique<Client>(
        std::vector<std::string>{"/usr/bin/python3",
                                 linux_host::testing::readable_copy(PELM_WAYLAND_APP, home)},
        env, "", home / "app.out", as);
    ASSERT_TRUE(wait_for([&] { return events().find("ready 1280 720") != std::string::npos; }, 15s))
        << events() << read_file(home / "app.out");
  }
  void TearDown() override {
    app_.reset();
    sway_.reset();
    mutter_.reset();
  }
  std::string events() const { return read_file(events_); }
  std::vector<std::string> typed() const { return linux_host::testing::typed_keys(events()); }

  std::optional<linux_host::testing::ScratchAccount> account_;
  std::optional<wlt::HeadlessSway> sway_;
  std::optional<wlt::HeadlessMutter> mutter_;
  Env env_;
  fs::path events_;
  std::unique_ptr<Client> app_;
};

TEST_P(WaylandInput, ClicksKeysAndTextReachTheClient) {
  qi::MacOSInputProvider input;
  // A busy compositor gives a new surface pointer events only after a
  // while: the pointer is moved until the client sees it.
  ASSERT_TRUE(wait_for(
      [&] {
        EXPECT_TRUE(input.pointer_move(100, 100).has_value());
        std::this_thread::sleep_for(100ms);
        return events().find(" 100 100") != std::string::npos;
      },
      10s))
      << events();
  ASSERT_TRUE(input.pointer_click(860, 420, MouseButton::Left, 1).has_value());
  ASSERT_TRUE(wait_for([&] { return events().find("click 860 420") != std::string::npos; }, 5s))
      << events();
  EXPECT_EQ(ev::current_pointer_location(), (ev::Point{860, 420}));
  std::this_thread::sleep_for(300ms);  // as a person types after the click

  ASSERT_TRUE(input.key_down(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_up(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Shift)).has_value());
  ASSERT_TRUE(input.key_down(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_up(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Shift)).has_value());
  ASSERT_TRUE(input.type_text("Hi, 5!").has_value());
  const std::vector<std::string> want = {"q", "Q", "H", "i", "comma", "space", "5", "exclam"};
  ASSERT_TRUE(wait_for([&] { return typed().size() >= want.size(); }, 5s)) << events();
  EXPECT_EQ(typed(), want) << events();

  // é is on no key of the layout (us): an error, and nothing typed.
  const auto refused = input.type_text("né");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Unsupported: typing 'é': the keyboard layout has no key for it");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(typed(), want) << events();
  EXPECT_TRUE(input.pointer_scroll(640, 360, 0, -2).has_value());
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInput, ::testing::Values("sway", "mutter"),
                         [](const auto& info) { return info.param; });

}  // namespace
