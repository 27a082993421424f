#include "linux-host/desktop/event_poster.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <cmath>
#include <utility>

#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::input {

namespace {

struct KeyEntry {
  std::uint16_t code;
  unsigned long keysym;
};

// The platform's key codes of the keys remote input can press.
constexpr KeyEntry kKeys[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {36, XK_Return},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {48, XK_Tab},
    {49, XK_space},
    {50, XK_grave},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {55, XK_Super_L},
    {56, XK_Shift_L},
    {57, XK_Caps_Lock},
    {58, XK_Alt_L},
    {59, XK_Control_L},
    {60, XK_Shift_R},
    {61, XK_Alt_R},
    {62, XK_Control_R},
    {64, XK_F17},
    {65, XK_KP_Decimal},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {71, XK_Num_Lock},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {79, XK_F18},
    {80, XK_F19},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {90, XK_F20},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {99, XK_F3},
    {100, XK_F8},
    {101, XK_F9},
    {103, XK_F11},
    {105, XK_F13},
    {106, XK_F16},
    {107, XK_F14},
    {109, XK_F10},
    {111, XK_F12},
    {113, XK_F15},
    {114, XK_Insert},
    {115, XK_Home},
    {116, XK_Prior},
    {117, XK_Delete},
    {118, XK_F4},
    {119, XK_End},
    {120, XK_F2},
    {121, XK_Next},
    {122, XK_F1},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
};

int x_button_for(int button) {
  switch (button) {
    case 0:
      return 1;
    case 1:
      return 3;
    case 2:
      return 2;
    default:
      // Further buttons (back, forward) follow the wheel's four.
      return button + 5;
  }
}

int to_pixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(v));
}

}  // namespace

std::optional<unsigned long> keysym_for_key_code(std::uint16_t key_code) {
  for (const KeyEntry& e : kKeys) {
    if (e.code == key_code) return e.keysym;
  }
  return std::nullopt;
}

struct XTestPoster::State {
  explicit State(std::string name) : x(std::move(name)) {}
  std::mutex mutex;
  x11::Connection x;
  Display* checked_for = nullptr;  // the connection XTest was checked on
  bool xtest = false;

  // The connection when it has XTest; the caller holds the mutex.
  Display* display() {
    Display* dpy = x.get();
    if (dpy == nullptr) return nullptr;
    if (dpy != checked_for) {
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      xtest = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) != 0;
      checked_for = dpy;
    }
    return xtest ? dpy : nullptr;
  }

  bool move(Display* dpy, double px, double py) {
    return XTestFakeMotionEvent(dpy, -1, to_pixel(px), to_pixel(py), CurrentTime) != 0;
  }

  bool button(Display* dpy, int x_button, bool down) {
    return XTestFakeButtonEvent(dpy, static_cast<unsigned>(x_button), down ? True : False,
                                CurrentTime) != 0;
  }

  // A round trip, so that the server has the events when the call returns.
  bool flush(Display* dpy, bool ok) {
    XSync(dpy, False);
    return ok;
  }
};

XTestPoster::XTestPoster() : XTestPoster(std::string()) {}
XTestPoster::XTestPoster(std::string display_name)
    : state_(std::make_unique<State>(std::move(display_name))) {}
XTestPoster::~XTestPoster() = default;

bool XTestPoster::available() {
  std::lock_guard lock(state_->mutex);
  return state_->display() != nullptr;
}

bool XTestPoster::post_mouse(int type, double x, double y, int button, std::int64_t) {
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return false;
  bool ok = state_->move(dpy, x, y);
  switch (type) {
    case kLeftMouseDown:
    case kRightMouseDown:
    case kOtherMouseDown:
      ok = state_->button(dpy, x_button_for(button), true) && ok;
      break;
    case kLeftMouseUp:
    case kRightMouseUp:
    case kOtherMouseUp:
      ok = state_->button(dpy, x_button_for(button), false) && ok;
      break;
    default:
      break;
  }
  return state_->flush(dpy, ok);
}

namespace {

int wheel_clicks(std::int32_t amount, int per_click) {
  const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(amount));
  std::int64_t clicks = (magnitude + per_click / 2) / per_click;
  if (clicks < 1) clicks = 1;
  if (clicks > 10) clicks = 10;
  return static_cast<int>(clicks);
}

}  // namespace

bool XTestPoster::post_scroll_pixels(std::int32_t amount) {
  if (amount == 0) return true;
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return false;
  const int b = amount > 0 ? 4 : 5;
  bool ok = true;
  for (int i = wheel_clicks(amount, 40); i > 0; --i) {
    ok = state_->button(dpy, b, true) && state_->button(dpy, b, false) && ok;
  }
  return state_->flush(dpy, ok);
}

bool XTestPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t) {
  const auto sym = keysym_for_key_code(key_code);
  if (!sym) return false;
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(dpy, static_cast<KeySym>(*sym));
  if (code == 0) return false;
  const bool ok = XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime) != 0;
  return state_->flush(dpy, ok);
}

std::int32_t XTestPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                            bool middle) {
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return kErrorFailure;
  bool ok = state_->move(dpy, x, y);
  // The call gives the state of every button; press or release only what
  // differs from the pointer's current state.
  Window root_return = 0, child_return = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root_return, &child_return, &rx, &ry, &wx, &wy,
                &mask);
  const std::array<std::pair<bool, std::pair<int, unsigned>>, 3> wanted = {{
      {left, {1, Button1Mask}},
      {right, {3, Button3Mask}},
      {middle, {2, Button2Mask}},
  }};
  for (const auto& [want, button] : wanted) {
    const bool held = (mask & button.second) != 0;
    if (want != held) ok = state_->button(dpy, button.first, want) && ok;
  }
  return state_->flush(dpy, ok) ? 0 : kErrorFailure;
}

std::int32_t XTestPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return post_key(key_code, down, 0) ? 0 : kErrorFailure;
}

std::int32_t XTestPoster::post_legacy_scroll(std::int32_t lines) {
  if (lines == 0) return 0;
  std::lock_guard lock(state_->mutex);
  Display* dpy = state_->display();
  if (dpy == nullptr) return kErrorFailure;
  const int b = lines > 0 ? 4 : 5;
  bool ok = true;
  for (int i = wheel_clicks(lines, 1); i > 0; --i) {
    ok = state_->button(dpy, b, true) && state_->button(dpy, b, false) && ok;
  }
  return state_->flush(dpy, ok) ? 0 : kErrorFailure;
}

bool RecordingPoster::record(Posted p) {
  std::lock_guard lock(mutex_);
  if (outcome_ && !outcome_(p)) return false;
  posted_.push_back(std::move(p));
  return true;
}

bool RecordingPoster::post_mouse(int type, double x, double y, int button,
                                 std::int64_t click_count) {
  return record(Posted{.kind = Posted::Kind::Mouse,
                       .type = type,
                       .x = x,
                       .y = y,
                       .button = button,
                       .click_count = click_count});
}

bool RecordingPoster::post_scroll_pixels(std::int32_t amount) {
  return record(Posted{.kind = Posted::Kind::Scroll, .amount = amount});
}

bool RecordingPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
  return record(
      Posted{.kind = Posted::Kind::Key, .key_code = key_code, .down = down, .flags = flags});
}

std::int32_t RecordingPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                                bool middle) {
  return record(Posted{.kind = Posted::Kind::LegacyMouse,
                       .x = x,
                       .y = y,
                       .left = left,
                       .right = right,
                       .middle = middle})
             ? 0
             : kErrorFailure;
}

std::int32_t RecordingPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return record(Posted{.kind = Posted::Kind::LegacyKey, .key_code = key_code, .down = down})
             ? 0
             : kErrorFailure;
}

std::int32_t RecordingPoster::post_legacy_scroll(std::int32_t lines) {
  return record(Posted{.kind = Posted::Kind::LegacyScroll, .amount = lines}) ? 0 : kErrorFailure;
}

void RecordingPoster::set_outcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
}

std::vector<Posted> RecordingPoster::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(posted_, {});
}

std::vector<Posted> RecordingPoster::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

namespace {

std::mutex g_poster_mutex;
std::shared_ptr<EventPoster> g_poster;

}  // namespace

std::shared_ptr<EventPoster> system_poster() {
  std::lock_guard lock(g_poster_mutex);
  if (!g_poster) g_poster = std::make_shared<XTestPoster>();
  return g_poster;
}

#ifdef PELM_TEST_HOOKS
void set_system_poster_for_tests(std::shared_ptr<EventPoster> poster) {
  std::lock_guard lock(g_poster_mutex);
  g_poster = std::move(poster);
}
#endif

}  // namespace linux_host::input
