// Input injection through a recording poster: the key table, click
// counting, the wheel, locking, the login-window path and the permission
// gate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fake_logind.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/recording_poster.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"
#include "pelm-platform/src/mac/session_context.hpp"
#include "pelm-platform/tests/log_lines.hpp"

namespace {

namespace ev = linux_host::input;
namespace perms = linux_host::session_facts;
using namespace std::chrono_literals;
using pelm_platform::input::mac::inject_keyboard_key;
using pelm_platform::input::mac::inject_pointer_button;
using pelm_platform::input::mac::inject_pointer_wheel;
using pelm_platform::input::mac::key_code_for;
using pelm_platform::input::mac::lock_session;
using pelm_platform::input::mac::PointerButton;
using pelm_platform::mac::SessionContext;
using Posted = ev::Posted;

class Inject : public ::testing::Test {
 protected:
  void SetUp() override {
    pelm_test::LogLines::get().clear();
    poster_ = std::make_shared<ev::RecordingPoster>();
    linux_host::session::replace_for_tests([&](auto& f) { f.poster = poster_; });
    perms_ = std::make_shared<perms::FixturePermissions>(perms::FixturePermissions::Values{});
    linux_host::session::replace_for_tests([&](auto& f) { f.permissions = perms_; });
    set_login_window(false);
    pelm_platform::input::mac::set_clock_for_tests([this] { return now_; });
    pelm_platform::input::mac::reset_click_state_for_tests();
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) {
      f.poster = nullptr;
      f.permissions = nullptr;
    });
    pelm_platform::mac::imp::set_launch_context_for_tests(std::nullopt);
    pelm_platform::input::mac::set_clock_for_tests(nullptr);
  }
  void set_login_window(bool on) {
    SessionContext c{257, 100007, on ? 88u : 501u, true, !on, on, true, true};
    pelm_platform::mac::imp::set_launch_context_for_tests(c);
  }
  std::int64_t click(std::int32_t x, std::int32_t y) {
    EXPECT_TRUE(inject_pointer_button(x, y, PointerButton::Left, true, 1));
    EXPECT_TRUE(inject_pointer_button(x, y, PointerButton::Left, false, 0));
    const auto posted = poster_->take();
    EXPECT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].click_count, posted[1].click_count) << "press and release agree";
    return posted.back().click_count;
  }

  std::shared_ptr<ev::RecordingPoster> poster_;
  std::shared_ptr<perms::FixturePermissions> perms_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 100s;
};

TEST(KeyTable, VirtualKeysMapToPlatformKeyCodes) {
  const struct {
    std::uint32_t vk, flags;
    int code;  // -1: unmapped
  } rows[] = {
      {13, 0, 36},  {13, 16, 76}, {8, 0, 51},   {65, 0, 0},    {90, 0, 6},    {48, 0, 29},
      {57, 0, 25},  {96, 0, 82},  {105, 0, 92}, {112, 0, 122}, {123, 0, 111}, {124, 0, 105},
      {131, 0, 90}, {160, 0, 56}, {161, 0, 60}, {165, 0, 61},  {91, 0, 55},   {92, 0, 55},
      {45, 0, 114}, {46, 0, 117}, {144, 0, 71}, {222, 0, 39},  {192, 0, 50},  {108, 0, -1},
      {7, 0, -1},   {0, 0, -1},   {255, 0, -1}, {132, 0, -1},
  };
  for (const auto& r : rows) {
    const auto code = key_code_for(r.vk, r.flags);
    if (r.code < 0) {
      EXPECT_FALSE(code.has_value()) << r.vk;
    } else {
      ASSERT_TRUE(code.has_value()) << r.vk;
      EXPECT_EQ(*code, r.code) << r.vk;
    }
  }
}

TEST_F(Inject, KeysCarryTheirModifierFlags) {
  EXPECT_TRUE(inject_keyboard_key(65, 0b1011, true));
  EXPECT_FALSE(inject_keyboard_key(108, 0, true)) << "unmapped";
  const auto posted = poster_->take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (Posted{.kind = Posted::Kind::Key,
                               .key_code = 0,
                               .down = true,
                               .flags = 0x20000 | 0x40000 | 0x100000}));
}

TEST_F(Inject, ClickCountsByTimeAndDistance) {
  EXPECT_EQ(click(100, 100), 1);
  now_ += 300ms;
  EXPECT_EQ(click(100, 100), 2);
  now_ += 300ms;
  EXPECT_EQ(click(102, 98), 3) << "within 4 pixels";
  now_ += 300ms;
  EXPECT_EQ(click(100, 100), 3) << "stays at three";
  now_ += 600ms;
  EXPECT_EQ(click(100, 100), 1) << "too late";
  now_ += 100ms;
  EXPECT_EQ(click(105, 100), 1) << "too far";
  // Another button keeps its own record.
  EXPECT_TRUE(inject_pointer_button(105, 100, PointerButton::Right, true, 2));
  const auto posted = poster_->take();
  EXPECT_EQ(posted[0].type, ev::kRightMouseDown);
  EXPECT_EQ(posted[0].button, 1);
  EXPECT_EQ(posted[0].click_count, 1);
  EXPECT_TRUE(inject_pointer_button(1, 1, PointerButton::Middle, true, 4));
  EXPECT_EQ(poster_->take()[0], (Posted{.kind = Posted::Kind::Mouse,
                                        .type = ev::kOtherMouseDown,
                                        .x = 1,
                                        .y = 1,
                                        .button = 2,
                                        .click_count = 1}));
}

TEST_F(Inject, WheelValues) {
  EXPECT_TRUE(inject_pointer_wheel(5, 6, 0.4));
  EXPECT_TRUE(poster_->take().empty()) << "rounds to nothing";
  EXPECT_TRUE(inject_pointer_wheel(5, 6, 120.0));
  auto posted = poster_->take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, ev::kMouseMoved);
  EXPECT_EQ(posted[1], (Posted{.kind = Posted::Kind::Scroll, .amount = -120}));
  EXPECT_TRUE(inject_pointer_wheel(5, 6, -99999.0));
  EXPECT_EQ(poster_->take()[1].amount, 12000) << "clamped";

  set_login_window(true);
  const struct {
    double delta;
    std::int32_t lines;
  } rows[] = {{-100, 2}, {-10, 1}, {10, -1}, {-39.6, 1}, {-40, 1}, {-12000, 10}, {100, -2}};
  for (const auto& r : rows) {
    EXPECT_TRUE(inject_pointer_wheel(5, 6, r.delta));
    const auto p = poster_->take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (Posted{.kind = Posted::Kind::LegacyScroll, .amount = r.lines})) << r.delta;
  }
}

TEST_F(Inject, LockingAsksLogindForThisSessionAndReportsWhatCannotLock) {
  using linux_host::session_lock::testing::FakeLogind;
  auto& log = pelm_test::LogLines::get();
  {
    std::string why;
    auto logind = FakeLogind::start(FakeLogind::Answer::Lock, &why);
    ASSERT_TRUE(logind) << why;
    EXPECT_TRUE(lock_session());
    EXPECT_EQ(logind->lock_calls(),
              std::vector<std::string>{linux_host::session_lock::own_session_name()});
    EXPECT_TRUE(poster_->take().empty()) << "no key presses stand in for the lock";
    // Nothing is asked at the login window.
    set_login_window(true);
    EXPECT_FALSE(lock_session());
    EXPECT_EQ(logind->lock_calls().size(), 1u);
    set_login_window(false);
  }
  const struct {
    FakeLogind::Answer answer;
    const char* reason;
  } refusals[] = {
      {FakeLogind::Answer::Deny, "org.freedesktop.DBus.Error.AccessDenied"},
      {FakeLogind::Answer::Absent, "org.freedesktop.login1"},
  };
  for (const auto& r : refusals) {
    log.clear();
    std::string why;
    auto logind = FakeLogind::start(r.answer, &why);
    ASSERT_TRUE(logind) << why;
    EXPECT_FALSE(lock_session()) << r.reason;
    EXPECT_TRUE(log.has("session lock through logind failed")) << r.reason;
    EXPECT_TRUE(log.has(r.reason)) << r.reason;
    EXPECT_TRUE(poster_->take().empty());
  }
  // No bus at all is a failure too (and in a test build never the machine's).
  log.clear();
  EXPECT_FALSE(lock_session());
  EXPECT_TRUE(log.has("session lock through logind failed"));
}

TEST_F(Inject, WithoutAccessibilityNothingIsPosted) {
  perms_->set({.accessibility = false});
  EXPECT_FALSE(inject_keyboard_key(65, 0, true));
  EXPECT_FALSE(inject_pointer_button(1, 1, PointerButton::Left, true, 1));
  EXPECT_FALSE(inject_pointer_wheel(1, 1, 40));
  EXPECT_TRUE(poster_->take().empty());
  // The login window needs no such permission.
  set_login_window(true);
  EXPECT_TRUE(inject_keyboard_key(65, 0b1111, true));
  EXPECT_TRUE(inject_pointer_button(3, 4, PointerButton::Right, true, 2));
  const auto posted = poster_->take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], (Posted{.kind = Posted::Kind::LegacyKey, .key_code = 0, .down = true}))
      << "no flags at the login window";
  EXPECT_EQ(posted[1], (Posted{.kind = Posted::Kind::LegacyMouse, .x = 3, .y = 4, .right = true}));
}

TEST_F(Inject, LoginWindowFailuresAreLoggedWithTheError) {
  set_login_window(true);
  poster_->set_outcome([](const Posted&) { return false; });
  EXPECT_FALSE(inject_keyboard_key(65, 0, true));
  EXPECT_FALSE(inject_pointer_wheel(1, 1, 100));
  EXPECT_FALSE(inject_pointer_button(1, 1, PointerButton::Left, true, 1));
  auto& log = pelm_test::LogLines::get();
  EXPECT_TRUE(log.has("macOS LoginWindow keyboard injection failed cg_error=1000"));
  EXPECT_TRUE(log.has("macOS LoginWindow wheel injection failed cg_error=1000"));
  EXPECT_TRUE(log.has("macOS LoginWindow mouse injection failed cg_error=1000"));
}

}  // namespace
