// Remote input from ARC messages to posted events, through the recording
// poster: pointer moves and drags on the captured display, buttons, keys
// with their table of what is held, and the release of everything.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fake_logind.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/recording_poster.hpp"
#include "pelm-agent/src/session/input_state.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"
#include "pelm-platform/src/mac/session_context.hpp"
#include "pelm-platform/tests/log_lines.hpp"

namespace {

using namespace std::chrono_literals;
namespace ev = linux_host::input;
namespace arc = pelm_core::arc;
using pelm_agent::session::DisplayRect;
using pelm_agent::session::InputState;
using pelm_agent::session::map_to_rect;
using Posted = ev::Posted;

// The message as it arrives on "pelm-control".
template <class T>
T over_the_wire(const T& message) {
  const auto bytes = arc::ArcMessage{message}.encode();
  auto decoded = arc::ArcMessage::decode(bytes);
  EXPECT_TRUE(decoded.has_value());
  return std::get<T>(decoded->payload);
}

arc::PointerControl pointer(double x, double y, std::uint32_t buttons, double wheel = 0) {
  arc::PointerControl p;
  p.x = x;
  p.y = y;
  p.buttons = buttons;
  p.wheel = wheel;
  return over_the_wire(p);
}

arc::KeyboardControl key(std::uint32_t vk, bool down, std::uint32_t flags = 0,
                         std::uint32_t repeat = 0) {
  arc::KeyboardControl k;
  k.virtual_key = vk;
  k.down = down ? 1 : 0;
  k.flags = flags;
  k.repeat = repeat;
  return over_the_wire(k);
}

class RemoteInput : public ::testing::Test {
 protected:
  void SetUp() override {
    pelm_test::LogLines::get().clear();
    poster_ = std::make_shared<ev::RecordingPoster>();
    linux_host::session::replace_for_tests([&](auto& f) {
      f.poster = poster_;
      f.permissions = std::make_shared<linux_host::session_facts::FixturePermissions>(
          linux_host::session_facts::FixturePermissions::Values{});
    });
    pelm_platform::mac::imp::set_launch_context_for_tests(
        pelm_platform::mac::SessionContext{257, 7, 501, true, true, false, true, true});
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
  std::shared_ptr<ev::RecordingPoster> poster_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000s;
  InputState state_{[this] { return now_; }};
  const DisplayRect rect_{320, 0, 320, 480};
};

TEST(MapToRect, NormalisedCoordinates) {
  const DisplayRect r{100, 50, 1920, 1080};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x, y;
    std::int32_t px, py;
  } rows[] = {{0, 0, 100, 50},     {1, 1, 2019, 1129},    {1.7, -3, 2019, 50},
              {nan, inf, 100, 50}, {0.5, 0.5, 1060, 590}, {0.25, 0.75, 580, 859}};
  for (const auto& row : rows) {
    EXPECT_EQ(map_to_rect(row.x, row.y, r), std::make_pair(row.px, row.py))
        << row.x << "," << row.y;
  }
  EXPECT_EQ(map_to_rect(0.9, 0.9, DisplayRect{7, 8, 0, 100}), std::make_pair(7, 8));
}

TEST_F(RemoteInput, MovesDragsAndButtons) {
  state_.pointer_control(pointer(0.5, 0.5, 0), rect_);
  state_.pointer_control(pointer(0.5, 0.5, 1), rect_);      // left down
  state_.pointer_control(pointer(1.0, 0.0, 1), rect_);      // drag
  state_.pointer_control(pointer(1.0, 0.0, 0b110), rect_);  // left up, right and middle down
  state_.pointer_control(pointer(0.0, 1.0, 0b110, -120), rect_);
  const auto p = poster_->take();
  const std::vector<Posted> want = {
      {.kind = Posted::Kind::Mouse, .type = ev::kMouseMoved, .x = 480, .y = 240},
      {.kind = Posted::Kind::Mouse, .type = ev::kMouseMoved, .x = 480, .y = 240},
      {.kind = Posted::Kind::Mouse,
       .type = ev::kLeftMouseDown,
       .x = 480,
       .y = 240,
       .click_count = 1},
      {.kind = Posted::Kind::Mouse, .type = ev::kLeftMouseDragged, .x = 639, .y = 0},
      {.kind = Posted::Kind::Mouse, .type = ev::kLeftMouseDragged, .x = 639, .y = 0},
      {.kind = Posted::Kind::Mouse, .type = ev::kLeftMouseUp, .x = 639, .y = 0, .click_count = 1},
      {.kind = Posted::Kind::Mouse,
       .type = ev::kRightMouseDown,
       .x = 639,
       .y = 0,
       .button = 1,
       .click_count = 1},
      {.kind = Posted::Kind::Mouse,
       .type = ev::kOtherMouseDown,
       .x = 639,
       .y = 0,
       .button = 2,
       .click_count = 1},
      {.kind = Posted::Kind::Mouse,
       .type = ev::kRightMouseDragged,
       .x = 320,
       .y = 479,
       .button = 1},
      {.kind = Posted::Kind::Mouse, .type = ev::kMouseMoved, .x = 320, .y = 479},
      {.kind = Posted::Kind::Scroll, .amount = 120},
  };
  EXPECT_EQ(p, want);
  EXPECT_EQ(state_.buttons(), 0b110u);
  // Releasing everything lets go of both buttons where the pointer was.
  EXPECT_TRUE(state_.release_injected_input(rect_));
  const auto released = poster_->take();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].type, ev::kRightMouseUp);
  EXPECT_EQ(released[1].type, ev::kOtherMouseUp);
  EXPECT_EQ(released[1].x, 320);
  EXPECT_EQ(state_.buttons(), 0u);
}

TEST_F(RemoteInput, AFailedButtonStaysAsItWasAndIsLogged) {
  poster_->set_outcome([](const Posted& p) { return p.type != ev::kLeftMouseDown; });
  state_.pointer_control(pointer(0.1, 0.1, 0b11), rect_);
  EXPECT_EQ(state_.buttons(), 0b10u) << "the right button still went down";
  EXPECT_TRUE(pelm_test::LogLines::get().has("pointer control inject failed"));
}

TEST_F(RemoteInput, KeysAreTrackedPressRepeatRelease) {
  state_.keyboard_control(key(300, true));
  EXPECT_TRUE(pelm_test::LogLines::get().has(
      "keyboard control ignored: virtual_key is outside tracked range virtual_key=300"));
  state_.keyboard_control(key(65, false));  // never pressed
  state_.keyboard_control(key(65, true, 1));
  state_.keyboard_control(key(65, true, 1));     // a second press without repeat
  state_.keyboard_control(key(65, true, 1, 1));  // auto-repeat
  state_.keyboard_control(key(13, true, 16));    // keypad Enter
  state_.keyboard_control(key(108, true));       // unmapped
  EXPECT_TRUE(
      pelm_test::LogLines::get().has("keyboard control inject failed virtual_key=108 down=1"));
  EXPECT_FALSE(state_.key_pressed(108));
  EXPECT_TRUE(state_.key_pressed(65));
  auto p = poster_->take();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0],
            (Posted{.kind = Posted::Kind::Key, .key_code = 0, .down = true, .flags = 0x20000}));
  EXPECT_EQ(p[1], p[0]);
  EXPECT_EQ(p[2].key_code, 76);
  // Releasing everything uses each key's press record: its flags and key.
  EXPECT_TRUE(state_.release_injected_input(std::nullopt));
  p = poster_->take();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (Posted{.kind = Posted::Kind::Key, .key_code = 76, .down = false}));
  EXPECT_EQ(p[1],
            (Posted{.kind = Posted::Kind::Key, .key_code = 0, .down = false, .flags = 0x20000}));
  EXPECT_FALSE(state_.key_pressed(65));
  state_.keyboard_control(key(65, false));
  EXPECT_TRUE(poster_->take().empty()) << "no longer held";
}

TEST_F(RemoteInput, LockAndSecureAttention) {
  auto& log = pelm_test::LogLines::get();
  state_.pointer_control(pointer(0.5, 0.5, 1), rect_);
  poster_->take();
  state_.lock_session("att-1", std::nullopt);
  EXPECT_TRUE(log.has("lock session refused: injected input release failed attempt=\"att-1\""))
      << "a held button cannot be released without a rectangle";
  EXPECT_TRUE(poster_->take().empty());
  {
    // The lock is logind's for this session, after the held button is let go.
    using linux_host::session_lock::testing::FakeLogind;
    std::string why;
    auto logind = FakeLogind::start(FakeLogind::Answer::Lock, &why);
    ASSERT_TRUE(logind) << why;
    state_.lock_session("att-1", rect_);
    auto p = poster_->take();
    ASSERT_EQ(p.size(), 1u) << "the left button up, and no key presses";
    EXPECT_EQ(p[0].type, ev::kLeftMouseUp);
    EXPECT_EQ(logind->lock_calls(),
              std::vector<std::string>{linux_host::session_lock::own_session_name()});
    EXPECT_FALSE(log.has("lock session failed"));
  }
  {
    // Where logind refuses, the lock is reported as failed rather than
    // passing silently.
    using linux_host::session_lock::testing::FakeLogind;
    std::string why;
    auto logind = FakeLogind::start(FakeLogind::Answer::Deny, &why);
    ASSERT_TRUE(logind) << why;
    state_.lock_session("att-3", rect_);
    EXPECT_EQ(logind->lock_calls().size(), 1u);
    EXPECT_TRUE(log.has("lock session failed attempt=\"att-3\""));
    EXPECT_TRUE(log.has("org.freedesktop.DBus.Error.AccessDenied"));
  }

  state_.secure_attention("att-1", rect_);
  EXPECT_TRUE(log.has("secure attention not supported on this platform attempt=\"att-1\""));
  now_ += 1500ms;
  state_.secure_attention("att-1", rect_);
  EXPECT_TRUE(log.has("secure attention refused: rate limited attempt=\"att-1\""));
  now_ += 500ms;
  log.clear();
  state_.secure_attention("att-1", rect_);
  EXPECT_TRUE(log.has("secure attention not supported on this platform"));

  pelm_platform::mac::imp::set_launch_context_for_tests(
      pelm_platform::mac::SessionContext{300, 7, 88, true, false, true, true, true});
  state_.lock_session("att-2", rect_);
  EXPECT_TRUE(log.has("lock session failed attempt=\"att-2\""));
}

}  // namespace
