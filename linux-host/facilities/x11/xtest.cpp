#include "linux-host/facilities/x11/xtest.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <utility>

namespace linux_host::x11::xtest {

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

// The modifiers that the platform's event flags name, as the X server
// holds them and the key that gives each.
struct FlagModifier {
  std::uint64_t flag;
  unsigned int x_mask;
  KeySym keysym;
};
constexpr FlagModifier kFlagModifiers[] = {
    {0x20000, ShiftMask, XK_Shift_L},
    {0x40000, ControlMask, XK_Control_L},
    {0x80000, Mod1Mask, XK_Alt_L},
    {0x100000, Mod4Mask, XK_Super_L},
};

}  // namespace

std::optional<unsigned long> keysym_for_key_code(std::uint16_t key_code) {
  for (const KeyEntry& e : kKeys) {
    if (e.code == key_code) return e.keysym;
  }
  return std::nullopt;
}

unsigned button_for(std::int64_t button) {
  switch (button) {
    case 0:
      return 1;
    case 1:
      return 3;
    case 2:
      return 2;
    default:
      return static_cast<unsigned>(button + 5);
  }
}

Device::Device(std::string display_name, bool follow_display)
    : follow_display_(follow_display), x_(std::move(display_name)) {}

Display* Device::display(bool* fresh) {
  if (fresh != nullptr) *fresh = false;
  if (follow_display_) {
    const char* name = std::getenv("DISPLAY");
    if (opened_for_ != (name ? name : "")) {
      x_.reset();
      checked_for_ = nullptr;
      opened_for_ = name ? name : "";
    }
  }
  Display* dpy = x_.get();
  if (dpy == nullptr) return nullptr;
  if (dpy != checked_for_) {
    xtest_ = offered(dpy);
    checked_for_ = dpy;
    if (fresh != nullptr) *fresh = true;
  }
  return xtest_ ? dpy : nullptr;
}

bool offered(Display* dpy) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) != 0;
}

bool motion(Display* dpy, int x, int y) {
  return XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime) != 0;
}

bool button(Display* dpy, unsigned x_button, bool down) {
  return XTestFakeButtonEvent(dpy, x_button, down ? True : False, CurrentTime) != 0;
}

bool key(Display* dpy, unsigned keycode, bool down) {
  return XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime) != 0;
}

unsigned int modifier_state(Display* dpy) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask;
}

bool is_modifier_keysym(unsigned long keysym) {
  const KeySym sym = keysym;
  return IsModifierKey(sym) || sym == XK_Super_L || sym == XK_Super_R;
}

std::vector<unsigned> press_flag_modifiers(Display* dpy, std::uint64_t flags) {
  std::vector<unsigned> pressed;
  std::uint64_t named = 0;
  for (const FlagModifier& m : kFlagModifiers) named |= flags & m.flag;
  if (named == 0) return pressed;
  const unsigned int state = modifier_state(dpy);
  for (const FlagModifier& m : kFlagModifiers) {
    if ((flags & m.flag) == 0 || (state & m.x_mask) != 0) continue;
    const KeyCode code = XKeysymToKeycode(dpy, m.keysym);
    if (code == 0) continue;
    key(dpy, code, true);
    pressed.push_back(code);
  }
  return pressed;
}

void release_keys(Display* dpy, const std::vector<unsigned>& keycodes) {
  for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) key(dpy, *it, false);
}

bool tap_keysym(Display* dpy, unsigned long keysym) {
  if (!offered(dpy)) return false;
  const KeyCode code = XKeysymToKeycode(dpy, keysym);
  if (code == 0) return false;
  key(dpy, code, true);
  key(dpy, code, false);
  XSync(dpy, False);
  return true;
}

}  // namespace linux_host::x11::xtest
