// Synthetic input through XTest into a private X server, checked by a small
// X client of the test's own that records what it receives: keys of the key
// table, typed text (with characters that are on no key), modifier flags,
// clicks, drags and scrolls.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libraries/quarl/quarl-macos/src/input/input.hpp"
#include "linux-host/desktop/cg_events.hpp"
#include "linux-host/facilities/x11/x_events.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace ev = linux_host::input_events;
namespace qi = quarl_macos::input;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;
using quarl_core::input::Key;
using quarl_core::input::KeyKind;
using quarl_core::input::MouseButton;
using namespace std::chrono_literals;

namespace {

struct Received {
  enum Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion } kind;
  std::uint32_t keysym = 0;  // keys
  std::uint8_t button = 0;   // buttons
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t state = 0;  // modifiers and buttons held before the event
};

// A window over the whole screen that takes the keyboard focus and records
// every key, button and motion event, reading the keyboard map again on
// every mapping change, as toolkits do.
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {
        1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
               XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    sync();
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    read_keymap();
    sync();
    ok_ = true;
    reader_ = std::thread([this] { read_events(); });
  }
  ~Recorder() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }

  // Waits until `done` holds for what was received; what was received.
  std::vector<Received> wait(const std::function<bool(const std::vector<Received>&)>& done,
                             std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [&] { return done(received_); });
    return received_;
  }
  std::vector<Received> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }

  // How many keycodes give `sym` at their first level right now.
  int keys_with(std::uint32_t sym) {
    auto* r = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_, max_ - min_ + 1), nullptr);
    if (!r) return -1;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    int n = 0;
    for (int code = 0; code <= max_ - min_; ++code) {
      if (syms[code * r->keysyms_per_keycode] == sym) ++n;
    }
    std::free(r);
    return n;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void read_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    max_ = setup->max_keycode;
    auto* r = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_, max_ - min_ + 1), nullptr);
    if (!r) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    per_ = r->keysyms_per_keycode;
    keymap_.assign(syms, syms + (max_ - min_ + 1) * per_);
    std::free(r);
  }

  std::uint32_t keysym(xcb_keycode_t code, std::uint16_t state) const {
    if (code < min_ || code > max_ || per_ == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(code - min_) * per_;
    const std::uint32_t plain = keymap_[at];
    const std::uint32_t shifted = per_ > 1 ? keymap_[at + 1] : 0;
    if ((state & XCB_MOD_MASK_SHIFT) == 0) return plain;
    if (shifted != 0) return shifted;
    // A single-level letter: its capital.
    if (plain >= 'a' && plain <= 'z') return plain - 'a' + 'A';
    return plain;
  }

  void read_events() {
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        if (xcb_connection_has_error(c_)) return;
        ::poll(&fd, 1, 20);
        continue;
      }
      std::optional<Received> r;
      switch (e->response_type & 0x7F) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          r = Received{(e->response_type & 0x7F) == XCB_KEY_PRESS ? Received::KeyPress
                                                                  : Received::KeyRelease,
                       keysym(k->detail, k->state),
                       0,
                       k->root_x,
                       k->root_y,
                       k->state};
          break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          r = Received{(e->response_type & 0x7F) == XCB_BUTTON_PRESS ? Received::ButtonPress
                                                                     : Received::ButtonRelease,
                       0,
                       b->detail,
                       b->root_x,
                       b->root_y,
                       b->state};
          break;
        }
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
          r = Received{Received::Motion, 0, 0, m->root_x, m->root_y, m->state};
          break;
        }
        case XCB_MAPPING_NOTIFY:
          read_keymap();
          break;
        default:
          break;
      }
      std::free(e);
      if (r) {
        std::lock_guard lock(mutex_);
        received_.push_back(*r);
        changed_.notify_all();
      }
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  xcb_keycode_t min_ = 8;
  xcb_keycode_t max_ = 8;
  int per_ = 0;
  std::vector<std::uint32_t> keymap_;  // read and written by the reader thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

std::vector<Received> only(const std::vector<Received>& all,
                           std::initializer_list<Received::Kind> kinds) {
  std::vector<Received> out;
  for (const Received& r : all) {
    for (auto k : kinds) {
      if (r.kind == k) out.push_back(r);
    }
  }
  return out;
}

std::function<bool(const std::vector<Received>&)> count_of(
    std::initializer_list<Received::Kind> kinds, std::size_t n) {
  return [kinds, n](const std::vector<Received>& all) { return only(all, kinds).size() >= n; };
}

class XInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = new std::optional<XvfbServer>(XvfbServer::start(640, 480, &why));
    if (!*server_) why_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!*server_) PELM_SKIP_OR_FAIL_UNDER_CI() << "no Xvfb: " << *why_;
    display.emplace((*server_)->display_name());
    ev::use_x_server();
    recorder = std::make_unique<Recorder>((*server_)->display_name());
    ASSERT_TRUE(recorder->ok());
  }
  void TearDown() override {
    recorder.reset();
    ev::reset();
  }

  static std::optional<XvfbServer>* server_;
  static std::string* why_;
  std::optional<DisplayEnv> display;
  std::unique_ptr<Recorder> recorder;
  qi::MacOSInputProvider input;
};

std::optional<XvfbServer>* XInputTest::server_ = nullptr;
std::string* XInputTest::why_ = nullptr;

std::vector<std::uint32_t> pressed_keysyms(const std::vector<Received>& all) {
  std::vector<std::uint32_t> out;
  for (const Received& r : only(all, {Received::KeyPress})) out.push_back(r.keysym);
  return out;
}

TEST_F(XInputTest, KeysOfTheTableArriveAsTheirKeySymbolsWithHeldModifiers) {
  const std::vector<Key> keys = {Key::ch(U'a'), Key::named(KeyKind::Enter), Key::f(5), Key::f(20)};
  for (const Key& k : keys) {
    ASSERT_TRUE(input.key_down(k).has_value());
    ASSERT_TRUE(input.key_up(k).has_value());
  }
  // Shift held through key_down gives the capital and marks the key.
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Shift)).has_value());
  ASSERT_TRUE(input.key_down(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_up(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Shift)).has_value());
  ASSERT_TRUE(input.key_down(Key::ch(U'q')).has_value());
  ASSERT_TRUE(input.key_up(Key::ch(U'q')).has_value());

  const auto all = recorder->wait(count_of({Received::KeyPress, Received::KeyRelease}, 16));
  EXPECT_EQ(pressed_keysyms(all),
            (std::vector<std::uint32_t>{XK_a, XK_Return, XK_F5, XK_F20, XK_Shift_L, XK_Q, XK_q}));
  const auto presses = only(all, {Received::KeyPress});
  ASSERT_EQ(presses.size(), 7u);
  EXPECT_NE(presses[5].state & XCB_MOD_MASK_SHIFT, 0);
  EXPECT_EQ(presses[6].state & XCB_MOD_MASK_SHIFT, 0);
  EXPECT_EQ(only(all, {Received::KeyRelease}).size(), 7u);
}

TEST_F(XInputTest, TextIsTypedCharacterByCharacterAndBorrowedKeysAreGivenBack) {
  const int euro_keys = recorder->keys_with(0x010020ACu);
  const int eacute_keys = recorder->keys_with(XK_eacute);
  // A capital and a shifted symbol, two characters on no key of the US
  // map, a character outside the Basic Multilingual Plane, and a line feed.
  ASSERT_TRUE(input.type_text("aZ?\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n").has_value());
  const auto all = recorder->wait(count_of({Received::KeyPress}, 8));
  std::vector<std::uint32_t> typed;
  for (std::uint32_t sym : pressed_keysyms(all)) {
    if (sym != XK_Shift_L) typed.push_back(sym);
  }
  EXPECT_EQ(typed, (std::vector<std::uint32_t>{XK_a, XK_Z, XK_question, XK_eacute, 0x010020ACu,
                                               0x0100'0000u + 0x1F600u, XK_Return}));
  // The borrowed keycodes hold nothing again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder->keys_with(0x010020ACu), euro_keys);
  EXPECT_EQ(recorder->keys_with(XK_eacute), eacute_keys);
  EXPECT_EQ(recorder->keys_with(0x0100'0000u + 0x1F600u), 0);
}

TEST_F(XInputTest, ClicksPressOncePerCountWhereTheyAreAsked) {
  ASSERT_TRUE(input.pointer_click(100, 120, MouseButton::Left, 2).has_value());
  ASSERT_TRUE(input.pointer_click(30, 40, MouseButton::Right, 1).has_value());
  const auto all = recorder->wait(count_of({Received::ButtonPress, Received::ButtonRelease}, 6));
  const auto buttons = only(all, {Received::ButtonPress, Received::ButtonRelease});
  ASSERT_EQ(buttons.size(), 6u);
  const std::vector<std::pair<Received::Kind, int>> want = {
      {Received::ButtonPress, 1},   {Received::ButtonRelease, 1}, {Received::ButtonPress, 1},
      {Received::ButtonRelease, 1}, {Received::ButtonPress, 3},   {Received::ButtonRelease, 3}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buttons[i].kind, want[i].first);
    EXPECT_EQ(buttons[i].button, want[i].second);
    EXPECT_EQ(buttons[i].x, i < 4 ? 100 : 30);
    EXPECT_EQ(buttons[i].y, i < 4 ? 120 : 40);
  }
}

TEST_F(XInputTest, ADragHoldsTheButtonAlongItsPathToTheEndPoint) {
  ASSERT_TRUE(input.pointer_drag(10, 10, 200, 150, MouseButton::Left, std::chrono::milliseconds(48))
                  .has_value());
  const auto all = recorder->wait(count_of({Received::ButtonRelease}, 1));
  const auto buttons = only(all, {Received::ButtonPress, Received::ButtonRelease});
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].x, 10);
  EXPECT_EQ(buttons[0].y, 10);
  EXPECT_EQ(buttons[1].x, 200);
  EXPECT_EQ(buttons[1].y, 150);
  // Between them, motion with the first button held, through the steps.
  std::vector<std::pair<int, int>> held;
  bool pressed = false;
  for (const Received& r : all) {
    if (r.kind == Received::ButtonPress) pressed = true;
    if (r.kind == Received::ButtonRelease) break;
    if (pressed && r.kind == Received::Motion) {
      EXPECT_NE(r.state & XCB_BUTTON_MASK_1, 0);
      held.emplace_back(r.x, r.y);
    }
  }
  EXPECT_EQ(held, (std::vector<std::pair<int, int>>{{73, 57}, {137, 103}, {200, 150}}));
}

TEST_F(XInputTest, ScrollsAreWheelClicksPerLineAndModifierFlagsHold) {
  ASSERT_TRUE(input.pointer_scroll(50, 60, -2, 3).has_value());
  auto all = recorder->wait(count_of({Received::ButtonRelease}, 5));
  std::vector<int> wheel;
  for (const Received& r : only(all, {Received::ButtonPress})) {
    wheel.push_back(r.button);
    EXPECT_EQ(r.x, 50);
    EXPECT_EQ(r.y, 60);
  }
  // Three lines up, then two to the right.
  EXPECT_EQ(wheel, (std::vector<int>{4, 4, 4, 7, 7}));
  recorder->take();

  // Control held through key_down marks a click; after key_up it does not.
  ASSERT_TRUE(input.key_down(Key::named(KeyKind::Control)).has_value());
  ASSERT_TRUE(input.pointer_click(5, 5, MouseButton::Left, 1).has_value());
  ASSERT_TRUE(input.key_up(Key::named(KeyKind::Control)).has_value());
  ASSERT_TRUE(input.pointer_click(6, 6, MouseButton::Left, 1).has_value());
  all = recorder->wait(count_of({Received::ButtonPress}, 2));
  const auto presses = only(all, {Received::ButtonPress});
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_NE(presses[0].state & XCB_MOD_MASK_CONTROL, 0);
  EXPECT_EQ(presses[1].state & XCB_MOD_MASK_CONTROL, 0);
}

TEST(XInputWithoutServer, EventsCannotBeMadeWithoutAServer) {
  DisplayEnv none(":999999");
  ev::use_x_server();
  qi::MacOSInputProvider input;
  const auto moved = input.pointer_move(1, 1);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), quarl_core::error::ErrorKind::Platform);
  ev::reset();
}

TEST(XCharacterKeysyms, CharactersMapToTheirKeySymbols) {
  EXPECT_EQ(ev::x_events::keysym_for_character(U'a'), XK_a);
  EXPECT_EQ(ev::x_events::keysym_for_character(U'\u00E9'), XK_eacute);
  EXPECT_EQ(ev::x_events::keysym_for_character(U'\u20AC'), 0x010020ACu);
  EXPECT_EQ(ev::x_events::keysym_for_character(U'\t'), XK_Tab);
  EXPECT_EQ(ev::x_events::keysym_for_character(U'\x01'), std::nullopt);
  EXPECT_EQ(ev::x_events::keysym_for_character(U'\u0085'), std::nullopt);
}

}  // namespace
