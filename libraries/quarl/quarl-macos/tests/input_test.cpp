#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libraries/quarl/quarl-macos/src/input/input.hpp"
#include "linux-host/desktop/cg_events.hpp"

namespace ev = linux_host::input_events;
namespace qi = quarl_macos::input;
using ev::EventType;
using quarl_core::error::ErrorKind;
using quarl_core::input::Key;
using quarl_core::input::KeyKind;
using quarl_core::input::MouseButton;

namespace {

// One posted event in the terms the tests compare.
struct Seen {
  EventType type;
  double x = 0;
  double y = 0;
  std::uint32_t button = 0;
  std::int64_t click_state = 0;
  std::uint64_t flags = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{type " << static_cast<int>(s.type) << " at (" << s.x << "," << s.y << ") button "
            << s.button << " click " << s.click_state << " flags 0x" << std::hex << s.flags
            << std::dec << "}";
}

std::vector<Seen> seen() {
  std::vector<Seen> out;
  for (const ev::PostedEvent& p : ev::take_posted()) {
    EXPECT_EQ(p.tap, ev::Tap::Hid);
    EXPECT_FALSE(p.event.has_source);
    out.push_back({p.event.type, p.event.location.x, p.event.location.y, p.event.mouse_button,
                   p.event.click_state, p.event.flags});
  }
  return out;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { ev::reset(); }
  void TearDown() override {
    EXPECT_EQ(ev::live_events(), 0u) << "an event was not released";
    ev::reset();
  }

  std::vector<std::chrono::nanoseconds> pauses;
  qi::MacOSInputProvider input{[this](std::chrono::nanoseconds d) { pauses.push_back(d); }};
};

TEST_F(InputTest, ClicksPostAMoveThenDownAndUpPerClickWithTheirClickState) {
  struct Case {
    MouseButton button;
    std::uint32_t count;
    std::vector<Seen> expected;
  };
  const std::vector<Case> cases = {
      {MouseButton::Left, 0, {}},
      {MouseButton::Left,
       2,
       {{EventType::MouseMoved, 4, 5, 0, 0},
        {EventType::LeftMouseDown, 4, 5, 0, 1},
        {EventType::LeftMouseUp, 4, 5, 0, 1},
        {EventType::LeftMouseDown, 4, 5, 0, 2},
        {EventType::LeftMouseUp, 4, 5, 0, 2}}},
      {MouseButton::Right,
       1,
       {{EventType::MouseMoved, 4, 5, 0, 0},
        {EventType::RightMouseDown, 4, 5, 1, 1},
        {EventType::RightMouseUp, 4, 5, 1, 1}}},
      {MouseButton::Middle,
       3,
       {{EventType::MouseMoved, 4, 5, 0, 0},
        {EventType::OtherMouseDown, 4, 5, 2, 1},
        {EventType::OtherMouseUp, 4, 5, 2, 1},
        {EventType::OtherMouseDown, 4, 5, 2, 2},
        {EventType::OtherMouseUp, 4, 5, 2, 2},
        {EventType::OtherMouseDown, 4, 5, 2, 3},
        {EventType::OtherMouseUp, 4, 5, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "button " << static_cast<int>(c.button) << " count " << c.count);
    ASSERT_TRUE(input.pointer_click(4, 5, c.button, c.count).has_value());
    EXPECT_EQ(seen(), c.expected);
  }
}

TEST_F(InputTest, DownAndUpStandWhereTheLastMoveLeftThePointer) {
  ASSERT_TRUE(input.pointer_move(-20, 300).has_value());
  ASSERT_TRUE(input.pointer_down(MouseButton::Right).has_value());
  ASSERT_TRUE(input.pointer_up(MouseButton::Right).has_value());
  ASSERT_TRUE(input.pointer_move(7, 8).has_value());
  ASSERT_TRUE(input.pointer_up(MouseButton::Left).has_value());
  const std::vector<Seen> expected = {
      {EventType::MouseMoved, -20, 300, 0, 0},   {EventType::RightMouseDown, -20, 300, 1, 0},
      {EventType::RightMouseUp, -20, 300, 1, 0}, {EventType::MouseMoved, 7, 8, 0, 0},
      {EventType::LeftMouseUp, 7, 8, 0, 0},
  };
  EXPECT_EQ(seen(), expected);
}

TEST_F(InputTest, ScrollPostsAMoveThenOneLineWheelEventWithVerticalFirst) {
  ASSERT_TRUE(input.pointer_scroll(10, 20, -3, 7).has_value());
  const auto posted = ev::take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event.type, EventType::MouseMoved);
  EXPECT_EQ(posted[0].event.location, (ev::Point{10, 20}));
  const ev::Event& wheel = posted[1].event;
  EXPECT_EQ(wheel.type, EventType::ScrollWheel);
  EXPECT_EQ(wheel.scroll_unit, ev::ScrollUnit::Line);
  EXPECT_EQ(wheel.wheel_count, 2u);
  EXPECT_EQ(wheel.wheel1, 7);
  EXPECT_EQ(wheel.wheel2, -3);
}

TEST_F(InputTest, HeldModifiersMarkEveryEventUntilReleased) {
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Shift)).has_value());
  ASSERT_TRUE(input.pointer_click(1, 1, MouseButton::Left, 1).has_value());
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Meta)).has_value());
  ASSERT_TRUE(input.key_down(Key::ch(U'c')).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Shift)).has_value());
  ASSERT_TRUE(input.key_up(Key::ch(U'c')).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Meta)).has_value());
  ASSERT_TRUE(input.pointer_move(2, 2).has_value());
  EXPECT_EQ(input.held_modifiers(), 0u);

  struct Row {
    EventType type;
    std::uint16_t key;
    std::uint64_t flags;
  };
  const std::vector<Row> expected = {
      {EventType::KeyDown, 56, 0x20000},  // Shift's own key-down carries its flag
      {EventType::MouseMoved, 0, 0x20000},  {EventType::LeftMouseDown, 0, 0x20000},
      {EventType::LeftMouseUp, 0, 0x20000}, {EventType::KeyDown, 55, 0x120000},
      {EventType::KeyDown, 8, 0x120000},    {EventType::KeyUp, 56, 0x100000},  // not Shift
      {EventType::KeyUp, 8, 0x100000},      {EventType::KeyUp, 55, 0},
      {EventType::MouseMoved, 0, 0},
  };
  const auto posted = ev::take_posted();
  ASSERT_EQ(posted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i].event.type, expected[i].type);
    EXPECT_EQ(posted[i].event.key_code, expected[i].key);
    EXPECT_EQ(posted[i].event.flags, expected[i].flags);
  }
}

TEST_F(InputTest, ReleasingAModifierNeverPressedPostsItsKeyUpAndLeavesTheMaskEmpty) {
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Control)).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Alt)).has_value());
  EXPECT_EQ(input.held_modifiers(), qi::kFlagControl);
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Control)).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Alt)).has_value());
  EXPECT_EQ(input.held_modifiers(), 0u);
  const auto posted = ev::take_posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[1].event.key_code, 58);
  EXPECT_EQ(posted[1].event.flags, qi::kFlagControl);
  EXPECT_EQ(posted[3].event.type, EventType::KeyUp);
  EXPECT_EQ(posted[3].event.flags, 0u);
}

TEST(VirtualKeyCode, EveryMappedKeyHasItsAnsiCode) {
  const std::u32string chars = U"abcdefghijklmnopqrstuvwxyz0123456789',-./;=[\\]`";
  const std::vector<std::uint16_t> char_codes = {
      0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,
      16, 6,  29, 18, 19, 20, 21, 23, 22, 26, 28, 25, 39, 43, 27, 47, 44, 41, 24, 33, 42, 30, 50};
  ASSERT_EQ(chars.size(), 47u);
  ASSERT_EQ(char_codes.size(), 47u);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    EXPECT_EQ(qi::virtual_key_code(Key::ch(chars[i])), char_codes[i]) << "char index " << i;
  }
  const std::vector<std::pair<KeyKind, std::uint16_t>> named = {
      {KeyKind::Shift, 56},      {KeyKind::Control, 59},    {KeyKind::Alt, 58},
      {KeyKind::Meta, 55},       {KeyKind::Enter, 36},      {KeyKind::Escape, 53},
      {KeyKind::Backspace, 51},  {KeyKind::Tab, 48},        {KeyKind::Space, 49},
      {KeyKind::Delete, 117},    {KeyKind::Insert, 114},    {KeyKind::ArrowUp, 126},
      {KeyKind::ArrowDown, 125}, {KeyKind::ArrowLeft, 123}, {KeyKind::ArrowRight, 124},
      {KeyKind::Home, 115},      {KeyKind::End, 119},       {KeyKind::PageUp, 116},
      {KeyKind::PageDown, 121}};
  for (const auto& [kind, code] : named) {
    EXPECT_EQ(qi::virtual_key_code(Key::named(kind)), code) << static_cast<int>(kind);
  }
  const std::vector<std::uint16_t> f_codes = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                              103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
  for (std::uint8_t n = 1; n <= 20; ++n) {
    EXPECT_EQ(qi::virtual_key_code(Key::f(n)), f_codes[n - 1]) << "F" << int{n};
  }
}

TEST_F(InputTest, UnmappedKeysAreRefusedBeforeAnyEvent) {
  struct Case {
    Key key;
    ErrorKind kind;
    std::string text;
  };
  const std::string tail =
      " has no HIToolbox virtual-key mapping; use Keyboard::type_text for arbitrary characters";
  const std::vector<Case> cases = {
      {Key::ch(U'A'), ErrorKind::Unsupported, "Unsupported: Key::Char('A')" + tail},
      {Key::ch(U' '), ErrorKind::Unsupported, "Unsupported: Key::Char(' ')" + tail},
      {Key::ch(U'!'), ErrorKind::Unsupported, "Unsupported: Key::Char('!')" + tail},
      {Key::ch(U'é'), ErrorKind::Unsupported, "Unsupported: Key::Char('é')" + tail},
      {Key::ch(U'😀'), ErrorKind::Unsupported, "Unsupported: Key::Char('😀')" + tail},
      {Key::f(0), ErrorKind::InvalidActionData,
       "Invalid action data: F0 has no HIToolbox keycode on macOS"},
      {Key::f(21), ErrorKind::InvalidActionData,
       "Invalid action data: F21 has no HIToolbox keycode on macOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool down : {true, false}) {
      const auto r = down ? input.key_down(c.key) : input.key_up(c.key);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  EXPECT_TRUE(ev::posted().empty());
  ASSERT_TRUE(input.key_down(Key::ch(U'a')).has_value());
  ASSERT_TRUE(input.key_down(Key::f(20)).has_value());
  const auto posted = ev::take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event.key_code, 0);
  EXPECT_EQ(posted[0].event.type, EventType::KeyDown);
  EXPECT_EQ(posted[1].event.key_code, 90);
}

TEST_F(InputTest, TypedTextGoesOutInChunksOfTwentyScalarsAsUtf16) {
  const std::string twenty_emoji = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "😀";
    return s;
  }();
  std::u16string twenty_emoji_units;
  for (int i = 0; i < 20; ++i) twenty_emoji_units += u"😀";
  struct Case {
    std::string text;
    std::vector<std::u16string> chunks;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"abcdefghijklmnopqrstu", {u"abcdefghijklmnopqrst", u"u"}},
      {"exactly twenty chars", {u"exactly twenty chars"}},
      {twenty_emoji + "é😀x", {twenty_emoji_units, u"é😀x"}},
      {"a\xF0\x9F\x98\x80"
       "b",
       {u"a😀b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(input.type_text(c.text).has_value());
    const auto posted = ev::take_posted();
    ASSERT_EQ(posted.size(), c.chunks.size() * 2);
    for (std::size_t i = 0; i < posted.size(); ++i) {
      EXPECT_EQ(posted[i].event.type, i % 2 == 0 ? EventType::KeyDown : EventType::KeyUp);
      EXPECT_EQ(posted[i].event.key_code, 0);
      EXPECT_EQ(posted[i].event.unicode, c.chunks[i / 2]);
      EXPECT_LE(posted[i].event.unicode.size(), 40u);
    }
  }
}

TEST_F(InputTest, TextThatIsNotUtf8IsRefusedBeforeAnyEvent) {
  const auto r = input.type_text("ok\xC3(");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidActionData);
  EXPECT_TRUE(ev::posted().empty());
}

TEST_F(InputTest, HeldModifiersApplyToTypedText) {
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Alt)).has_value());
  ASSERT_TRUE(input.type_text("x").has_value());
  const auto posted = ev::take_posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[1].event.flags, qi::kFlagAlternate);
  EXPECT_EQ(posted[2].event.flags, qi::kFlagAlternate);
}

TEST_F(InputTest, DragsStepEvery16MillisecondsAndLandOnTheEndPoint) {
  using std::chrono::milliseconds;
  struct Case {
    std::int32_t sx, sy, ex, ey;
    std::chrono::nanoseconds duration;
    std::vector<std::pair<double, double>> steps;
  };
  const std::vector<Case> cases = {
      {0, 0, 10, 5, milliseconds(48), {{3, 2}, {7, 3}, {10, 5}}},
      {0,
       0,
       12,
       -12,
       milliseconds(100),
       {{2, -2}, {4, -4}, {6, -6}, {8, -8}, {10, -10}, {12, -12}}},
      {5, 5, 50, 60, milliseconds(0), {{50, 60}}},
      {5, 5, 50, 60, milliseconds(31), {{50, 60}}},
      {5, 5, 50, 60, std::chrono::nanoseconds(-5), {{50, 60}}},
      // Half a point rounds away from zero on both sides.
      {0, 0, 1, -1, milliseconds(32), {{1, -1}, {1, -1}}},
      // A difference too large for 32 bits; half of an odd span rounds away from zero.
      {INT_MIN, INT_MAX, INT_MAX, INT_MIN, milliseconds(32), {{0, -1}, {INT_MAX, INT_MIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration.count() << " ns to " << c.ex << "," << c.ey);
    pauses.clear();
    ASSERT_TRUE(
        input.pointer_drag(c.sx, c.sy, c.ex, c.ey, MouseButton::Right, c.duration).has_value());
    std::vector<Seen> expected = {{EventType::MouseMoved, double(c.sx), double(c.sy), 0, 0},
                                  {EventType::RightMouseDown, double(c.sx), double(c.sy), 1, 0}};
    for (const auto& [x, y] : c.steps) expected.push_back({EventType::RightMouseDragged, x, y, 1});
    expected.push_back({EventType::RightMouseUp, double(c.ex), double(c.ey), 1, 0});
    EXPECT_EQ(seen(), expected);
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(c.steps.size() - 1, milliseconds(16)));
  }
}

TEST(DragSteps, CountIsWholeMillisecondsOverSixteenAtLeastOneAndSaturates) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(qi::drag_steps(milliseconds(100)), 6u);
  EXPECT_EQ(qi::drag_steps(nanoseconds(47'999'999)), 2u);
  EXPECT_EQ(qi::drag_steps(milliseconds(48)), 3u);
  EXPECT_EQ(qi::drag_steps(milliseconds(15)), 1u);
  EXPECT_EQ(qi::drag_steps(nanoseconds::max()), UINT32_MAX);
  EXPECT_EQ(qi::drag_steps(nanoseconds::min()), 1u);
}

TEST_F(InputTest, OtherPostsFallBetweenTheStepsOfADrag) {
  // The pause of a drag holds no lock: another caller's post goes through.
  qi::MacOSInputProvider* self = nullptr;
  qi::MacOSInputProvider provider([&](std::chrono::nanoseconds) {
    std::thread other([&] { ASSERT_TRUE(self->type_text("z").has_value()); });
    other.join();
  });
  self = &provider;
  ASSERT_TRUE(provider.pointer_drag(0, 0, 32, 0, MouseButton::Left, std::chrono::milliseconds(32))
                  .has_value());
  std::vector<EventType> types;
  for (const auto& p : ev::take_posted()) types.push_back(p.event.type);
  const std::vector<EventType> expected = {
      EventType::MouseMoved, EventType::LeftMouseDown, EventType::LeftMouseDragged,
      EventType::KeyDown,    EventType::KeyUp,         EventType::LeftMouseDragged,
      EventType::LeftMouseUp};
  EXPECT_EQ(types, expected);
}

TEST_F(InputTest, AFailedCreateStopsTheMethodAndKeepsWhatWasPosted) {
  struct Case {
    const char* what;
    ev::CreateCall call;
    EventType type;  // the create call that fails (for keyboard calls: any)
    int nth;         // zero-based among the matching calls
    std::function<quarl_core::input::Result(qi::MacOSInputProvider&)> run;
    std::string text;
    std::size_t posted_before;
  };
  const std::vector<Case> cases = {
      {"second click's down", ev::CreateCall::Mouse, EventType::LeftMouseDown, 1,
       [](auto& p) { return p.pointer_click(1, 2, MouseButton::Left, 2); },
       "Platform error (-1): CGEventCreateMouseEvent failed (type=1)", 3},
      {"click's move", ev::CreateCall::Mouse, EventType::MouseMoved, 0,
       [](auto& p) { return p.pointer_click(1, 2, MouseButton::Left, 1); },
       "Platform error (-1): CGEventCreateMouseEvent failed (type=5)", 0},
      {"scroll's wheel", ev::CreateCall::ScrollWheel, EventType::ScrollWheel, 0,
       [](auto& p) { return p.pointer_scroll(1, 2, 0, 1); },
       "Platform error (-1): CGEventCreateScrollWheelEvent failed", 1},
      {"second text chunk", ev::CreateCall::Keyboard, EventType::KeyDown, 2,
       [](auto& p) { return p.type_text("abcdefghijklmnopqrstuvwxyz"); },
       "Platform error (-1): CGEventCreateKeyboardEvent failed", 2},
      {"drag's second step, button stays down", ev::CreateCall::Mouse, EventType::OtherMouseDragged,
       1,
       [](auto& p) {
         return p.pointer_drag(0, 0, 9, 9, MouseButton::Middle, std::chrono::milliseconds(48));
       },
       "Platform error (-1): CGEventCreateMouseEvent failed (type=27)", 3},
      {"modifier key-down", ev::CreateCall::Keyboard, EventType::KeyDown, 0,
       [](auto& p) { return p.key_down(Key::named(KeyKind::Shift)); },
       "Platform error (-1): CGEventCreateKeyboardEvent failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int matching = 0;
    ev::set_create_filter([&](ev::CreateCall call, const ev::Event& e) {
      if (call != c.call || (call != ev::CreateCall::Keyboard && e.type != c.type)) return true;
      return matching++ != c.nth;
    });
    const auto r = c.run(input);
    ev::set_create_filter(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(ev::take_posted().size(), c.posted_before);
    EXPECT_EQ(input.held_modifiers(), 0u) << "a failed key_down changes no modifier";
  }
}

TEST_F(InputTest, ConcurrentCallersEachGetEveryEventPosted) {
  auto shared = qi::MacOSInputProvider::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(shared->pointer_click(t, i, MouseButton::Left, 2).has_value());
        ASSERT_TRUE(shared->type_text("hi").has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto posted = ev::take_posted();
  EXPECT_EQ(posted.size(), 4u * 50u * (5u + 2u));
}

TEST_F(InputTest, TheMirrorFileGetsOneLinePerPostedEvent) {
  char tmpl[] = "/tmp/quarl-input-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::filesystem::remove(tmpl);
  ev::set_mirror_file(std::string(tmpl));
  ASSERT_TRUE(input.pointer_click(3, 4, MouseButton::Left, 1).has_value());
  ASSERT_TRUE(input.type_text("é").has_value());
  ev::set_mirror_file(std::nullopt);
  std::ifstream in(tmpl);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(tmpl);
  const auto posted = ev::take_posted();
  ASSERT_EQ(lines.size(), posted.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], ev::mirror_line(posted[i]));
  EXPECT_EQ(lines[1],
            R"({"tap":0,"type":1,"x":3,"y":4,"button":0,"flags":0,"key_code":0,"click_state":1,)"
            R"("unicode":[],"scroll_unit":0,"wheel_count":0,"wheel1":0,"wheel2":0})");
  EXPECT_NE(lines[3].find(R"("unicode":[233])"), std::string::npos);
}

}  // namespace
