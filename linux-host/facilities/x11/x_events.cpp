#include "linux-host/facilities/x11/x_events.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/facilities/x11/xtest.hpp"

namespace linux_host::input_events::x_events {
namespace {

namespace xtest = x11::xtest;

// How long a keycode borrowed for a character stays mapped after its key
// was pressed: clients read the changed keymap when they handle the
// mapping notification that precedes the key, and must still find it.
constexpr std::chrono::milliseconds kRemapHold{50};
// The most wheel clicks one scroll event becomes, per direction.
constexpr std::int64_t kMaxWheelClicks = 1000;

int to_pixel(double v) {
  if (!std::isfinite(v)) return 0;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int>(std::lround(v));
}

// The server's keyboard map, read once per event.
class Keymap {
 public:
  explicit Keymap(Display* dpy) {
    XDisplayKeycodes(dpy, &min_, &max_);
    syms_ = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
  }
  ~Keymap() {
    if (syms_) XFree(syms_);
  }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  KeySym at(int code, int column) const {
    if (!syms_ || code < min_ || code > max_ || column >= per_) return NoSymbol;
    return syms_[(code - min_) * per_ + column];
  }

  struct Place {
    KeyCode code = 0;
    bool shift = false;
  };
  // The key (and level) that gives the symbol without further modifiers.
  std::optional<Place> find(KeySym sym) const {
    for (int code = min_; code <= max_; ++code) {
      if (at(code, 0) == sym) return Place{static_cast<KeyCode>(code), false};
    }
    for (int code = min_; code <= max_; ++code) {
      if (at(code, 1) == sym) return Place{static_cast<KeyCode>(code), true};
    }
    return std::nullopt;
  }

  // Keycodes with no symbol at all, which a character may borrow.
  std::vector<KeyCode> spare() const {
    std::vector<KeyCode> out;
    for (int code = max_; code >= min_; --code) {
      bool empty = true;
      for (int column = 0; column < per_ && empty; ++column) empty = at(code, column) == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(code));
    }
    return out;
  }

 private:
  int min_ = 8;
  int max_ = 8;
  int per_ = 0;
  KeySym* syms_ = nullptr;
};

void map_keycode(Display* dpy, KeyCode code, KeySym sym) {
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy, code, 2, syms, 1);
}

struct Sink {
  std::mutex mutex;
  xtest::Device device{std::string(), /*follow_display=*/true};
  // Keys pressed through a borrowed keycode and not yet released.
  std::map<KeySym, KeyCode> borrowed;

  // The connection when it has XTest; the caller holds the mutex. Keys
  // borrowed on an earlier connection are nothing to this one.
  Display* display() {
    bool fresh = false;
    Display* dpy = device.display(&fresh);
    if (fresh) borrowed.clear();
    return dpy;
  }
};

Sink& sink() {
  static Sink instance;
  return instance;
}

// Moves the pointer unless it already stands there (a motion to the same
// place would still reach clients as an event).
void move_to(Display* dpy, int x, int y) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask) &&
      rx == x && ry == y) {
    return;
  }
  xtest::motion(dpy, x, y);
}

void key(Display* dpy, KeyCode code, bool down) { xtest::key(dpy, code, down); }

void wheel(Display* dpy, std::int64_t amount, unsigned positive, unsigned negative) {
  if (amount == 0) return;
  const unsigned button = amount > 0 ? positive : negative;
  std::int64_t clicks = std::llabs(amount);
  if (clicks > kMaxWheelClicks) clicks = kMaxWheelClicks;
  for (std::int64_t i = 0; i < clicks; ++i) {
    xtest::button(dpy, button, true);
    xtest::button(dpy, button, false);
  }
}

// Types each character of the text as a key press and release.
void type_text(Display* dpy, const std::u16string& units) {
  std::vector<KeySym> syms;
  for (char32_t c : scalars_of(units)) {
    if (const auto sym = keysym_for_character(c)) syms.push_back(static_cast<KeySym>(*sym));
  }
  if (syms.empty()) return;
  const bool shift_held = (xtest::modifier_state(dpy) & ShiftMask) != 0;
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);

  Keymap keymap(dpy);
  std::vector<KeyCode> spare = keymap.spare();
  std::map<KeySym, KeyCode> lent;
  auto give_back = [&] {
    if (lent.empty()) return;
    XSync(dpy, False);
    std::this_thread::sleep_for(kRemapHold);
    for (const auto& [sym, code] : lent) {
      map_keycode(dpy, code, NoSymbol);
      spare.push_back(code);
    }
    lent.clear();
    XSync(dpy, False);
  };

  for (KeySym sym : syms) {
    KeyCode code = 0;
    bool needs_shift = false;
    if (const auto place = keymap.find(sym)) {
      code = place->code;
      needs_shift = place->shift;
    } else if (auto it = lent.find(sym); it != lent.end()) {
      code = it->second;
    } else {
      // Borrowed keycodes are all in use: give them back and borrow again.
      if (spare.empty()) give_back();
      if (spare.empty()) continue;
      code = spare.back();
      spare.pop_back();
      map_keycode(dpy, code, sym);
      lent.emplace(sym, code);
      // The press must meet the changed map.
      XSync(dpy, False);
    }
    const bool press_shift = needs_shift && !shift_held && shift != 0;
    if (press_shift) key(dpy, shift, true);
    key(dpy, code, true);
    key(dpy, code, false);
    if (press_shift) key(dpy, shift, false);
  }
  give_back();
}

// One key of the key table, pressed or released.
bool table_key(Sink& s, Display* dpy, std::uint16_t key_code, bool down) {
  const auto table_sym = xtest::keysym_for_key_code(key_code);
  if (!table_sym) return false;
  const auto sym = static_cast<KeySym>(*table_sym);
  KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code != 0 && !s.borrowed.contains(sym)) {
    key(dpy, code, down);
    return true;
  }
  // A key that is not on the server's keyboard: borrow a keycode from its
  // press to its release.
  if (auto it = s.borrowed.find(sym); it != s.borrowed.end()) {
    code = it->second;
    key(dpy, code, down);
    if (!down) {
      s.borrowed.erase(it);
      XSync(dpy, False);
      std::this_thread::sleep_for(kRemapHold);
      map_keycode(dpy, code, NoSymbol);
    }
    return true;
  }
  if (!down) return true;  // never pressed: nothing to release
  Keymap keymap(dpy);
  std::vector<KeyCode> spare = keymap.spare();
  // Keycodes already lent to held keys look spare to nobody: they have a
  // symbol now.
  if (spare.empty()) return false;
  code = spare.front();
  map_keycode(dpy, code, sym);
  XSync(dpy, False);
  s.borrowed.emplace(sym, code);
  key(dpy, code, true);
  return true;
}

}  // namespace

bool available() {
  std::lock_guard lock(sink().mutex);
  return sink().display() != nullptr;
}

std::optional<Point> pointer_location() {
  std::lock_guard lock(sink().mutex);
  Display* dpy = sink().display();
  if (dpy == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

bool post(const Event& e) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  Display* dpy = s.display();
  if (dpy == nullptr) return false;

  const bool modifier_key =
      (e.type == EventType::KeyDown || e.type == EventType::KeyUp) && e.unicode.empty() && [&] {
        const auto sym = xtest::keysym_for_key_code(e.key_code);
        return sym && xtest::is_modifier_keysym(*sym);
      }();
  const std::vector<unsigned> extra =
      modifier_key ? std::vector<unsigned>{} : xtest::press_flag_modifiers(dpy, e.flags);

  bool ok = true;
  const int px = to_pixel(e.location.x);
  const int py = to_pixel(e.location.y);
  switch (e.type) {
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDragged:
      xtest::motion(dpy, px, py);
      break;
    case EventType::LeftMouseDown:
    case EventType::RightMouseDown:
    case EventType::OtherMouseDown:
      move_to(dpy, px, py);
      xtest::button(dpy, xtest::button_for(e.mouse_button), true);
      break;
    case EventType::LeftMouseUp:
    case EventType::RightMouseUp:
    case EventType::OtherMouseUp:
      move_to(dpy, px, py);
      xtest::button(dpy, xtest::button_for(e.mouse_button), false);
      break;
    case EventType::ScrollWheel: {
      // Pixel deltas become a click per 40 pixels, as a wheel's notch.
      auto clicks = [&](std::int64_t v) { return wheel_clicks(e, v); };
      // Positive deltas scroll up and to the left.
      wheel(dpy, clicks(e.wheel1), 4, 5);
      if (e.wheel_count >= 2) wheel(dpy, clicks(e.wheel2), 6, 7);
      break;
    }
    case EventType::KeyDown:
    case EventType::KeyUp:
      if (!e.unicode.empty()) {
        // The text is typed once, with the chunk's key-down.
        if (e.type == EventType::KeyDown) type_text(dpy, e.unicode);
      } else {
        ok = table_key(s, dpy, e.key_code, e.type == EventType::KeyDown);
      }
      break;
    case EventType::Null:
      break;
  }
  xtest::release_keys(dpy, extra);
  // A round trip, so that the server has the events when the call returns.
  XSync(dpy, False);
  return ok;
}

std::optional<unsigned long> keysym_for_character(char32_t c) {
  switch (c) {
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return std::nullopt;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  if (c < 0x100) return static_cast<unsigned long>(c);
  return 0x01000000ul | c;
}

bool XEvents::ready() { return available(); }

std::optional<Point> XEvents::pointer_location() { return x_events::pointer_location(); }

void XEvents::post(const Event& event) { x_events::post(event); }

std::optional<char32_t> XEvents::untypable(std::u32string_view) { return std::nullopt; }

}  // namespace linux_host::input_events::x_events
