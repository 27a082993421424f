#include "libraries/quarl/quarl-macos/src/input/input.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "pelm-base/src/text/utf8.hpp"

namespace quarl_macos::input {
namespace ev = linux_host::input_events;
using quarl_core::error::Error;
using quarl_core::error::InvalidActionData;
using quarl_core::error::Platform;
using quarl_core::error::Unsupported;

namespace {

struct ButtonEvents {
  ev::EventType down;
  ev::EventType up;
  ev::EventType dragged;
  std::uint32_t number;
};

ButtonEvents button_events(MouseButton button) {
  switch (button) {
    case MouseButton::Right:
      return {ev::EventType::RightMouseDown, ev::EventType::RightMouseUp,
              ev::EventType::RightMouseDragged, 1};
    case MouseButton::Middle:
      return {ev::EventType::OtherMouseDown, ev::EventType::OtherMouseUp,
              ev::EventType::OtherMouseDragged, 2};
    case MouseButton::Left:
    default:
      return {ev::EventType::LeftMouseDown, ev::EventType::LeftMouseUp,
              ev::EventType::LeftMouseDragged, 0};
  }
}

ev::Point point(std::int32_t x, std::int32_t y) {
  return ev::Point{static_cast<double>(x), static_cast<double>(y)};
}

Error mouse_failed(ev::EventType type) {
  return Platform{-1, fmt::format("CGEventCreateMouseEvent failed (type={})",
                                  static_cast<std::uint32_t>(type))};
}

Error keyboard_failed() { return Platform{-1, "CGEventCreateKeyboardEvent failed"}; }

// The character's UTF-8 form; values that are no Unicode scalar show as U+FFFD.
std::string char_text(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The ANSI layout's codes of the 47 characters that have one; -1 for none.
int char_code(char32_t c) {
  if (c >= U'a' && c <= U'z') {
    static constexpr std::array<std::uint8_t, 26> letters = {
        0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,  // a..m
        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};  // n..z
    return letters[c - U'a'];
  }
  if (c >= U'0' && c <= U'9') {
    static constexpr std::array<std::uint8_t, 10> digits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    return digits[c - U'0'];
  }
  switch (c) {
    case U'\'':
      return 39;
    case U',':
      return 43;
    case U'-':
      return 27;
    case U'.':
      return 47;
    case U'/':
      return 44;
    case U';':
      return 41;
    case U'=':
      return 24;
    case U'[':
      return 33;
    case U'\\':
      return 42;
    case U']':
      return 30;
    case U'`':
      return 50;
    default:
      return -1;
  }
}

constexpr std::array<std::uint16_t, 20> kFunctionKeys = {
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

// Decodes well-formed UTF-8 into scalars.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F;
      len = 3;
    } else {
      c = b & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out += c;
    i += len;
  }
  return out;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    const char32_t v = c - 0x10000;
    out += static_cast<char16_t>(0xD800 + (v >> 10));
    out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
  }
}

}  // namespace

std::uint64_t modifier_flag(const Key& key) {
  switch (key.kind) {
    case KeyKind::Shift:
      return kFlagShift;
    case KeyKind::Control:
      return kFlagControl;
    case KeyKind::Alt:
      return kFlagAlternate;
    case KeyKind::Meta:
      return kFlagCommand;
    default:
      return 0;
  }
}

std::expected<std::uint16_t, Error> virtual_key_code(const Key& key) {
  switch (key.kind) {
    case KeyKind::Char: {
      const int code = char_code(key.character);
      if (code < 0) {
        return std::unexpected(Error(Unsupported{fmt::format(
            "Key::Char('{}') has no HIToolbox virtual-key mapping; use Keyboard::type_text for "
            "arbitrary characters",
            char_text(key.character))}));
      }
      return static_cast<std::uint16_t>(code);
    }
    case KeyKind::Shift:
      return 56;
    case KeyKind::Control:
      return 59;
    case KeyKind::Alt:
      return 58;
    case KeyKind::Meta:
      return 55;
    case KeyKind::Enter:
      return 36;
    case KeyKind::Escape:
      return 53;
    case KeyKind::Backspace:
      return 51;
    case KeyKind::Tab:
      return 48;
    case KeyKind::Space:
      return 49;
    case KeyKind::Delete:
      return 117;
    case KeyKind::Insert:
      return 114;
    case KeyKind::ArrowUp:
      return 126;
    case KeyKind::ArrowDown:
      return 125;
    case KeyKind::ArrowLeft:
      return 123;
    case KeyKind::ArrowRight:
      return 124;
    case KeyKind::Home:
      return 115;
    case KeyKind::End:
      return 119;
    case KeyKind::PageUp:
      return 116;
    case KeyKind::PageDown:
      return 121;
    case KeyKind::F:
      if (key.function >= 1 && key.function <= 20) return kFunctionKeys[key.function - 1];
      return std::unexpected(Error(InvalidActionData{fmt::format(
          "F{} has no HIToolbox keycode on macOS", static_cast<unsigned>(key.function))}));
  }
  return std::unexpected(Error(InvalidActionData{"unknown key"}));
}

void sleep_full(std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return;
  timespec want{};
  want.tv_sec = static_cast<time_t>(span.count() / 1'000'000'000);
  want.tv_nsec = static_cast<long>(span.count() % 1'000'000'000);
  timespec rest{};
  while (::nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

std::uint32_t drag_steps(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  const auto steps = ms / kDragStep.count();
  if (steps < 1) return 1;
  // A duration too long for a 32-bit count keeps the largest count.
  if (steps > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(steps);
}

std::int32_t drag_coordinate(std::int32_t start, std::int32_t end, std::uint32_t step,
                             std::uint32_t steps) {
  if (step >= steps) return end;
  // In 64 bits: the difference of two extreme coordinates does not fit in 32.
  const std::int64_t delta = static_cast<std::int64_t>(end) - start;
  const double t = static_cast<double>(step) / static_cast<double>(steps);
  const auto offset = static_cast<std::int64_t>(std::round(t * static_cast<double>(delta)));
  // Between start and end, so within the 32-bit range.
  return static_cast<std::int32_t>(start + offset);
}

MacOSInputProvider::MacOSInputProvider() : MacOSInputProvider(Sleeper(&sleep_full)) {}

MacOSInputProvider::MacOSInputProvider(Sleeper sleeper) : sleeper_(std::move(sleeper)) {
  if (!sleeper_) sleeper_ = &sleep_full;
}

std::shared_ptr<MacOSInputProvider> MacOSInputProvider::create() {
  return std::make_shared<MacOSInputProvider>();
}

void MacOSInputProvider::post_event(ev::EventRef event) {
  std::lock_guard lock(post_lock_);
  const std::uint64_t mask = held_modifiers_.load();
  if (mask != 0) ev::set_flags(event, ev::get_flags(event) | mask);
  ev::post(ev::Tap::Hid, event);
  ev::release(event);
}

Result MacOSInputProvider::post_mouse(ev::EventType type, ev::Point at, std::uint32_t button,
                                      std::int64_t click_state) {
  ev::EventRef event = ev::create_mouse_event(nullptr, type, at, button);
  if (!event) return std::unexpected(mouse_failed(type));
  if (click_state != 0) ev::set_integer_field(event, ev::kFieldMouseClickState, click_state);
  post_event(event);
  return {};
}

Result MacOSInputProvider::pointer_move(std::int32_t x, std::int32_t y) {
  return post_mouse(ev::EventType::MouseMoved, point(x, y), 0, 0);
}

Result MacOSInputProvider::pointer_down(MouseButton button) {
  const ButtonEvents b = button_events(button);
  return post_mouse(b.down, ev::current_pointer_location(), b.number, 0);
}

Result MacOSInputProvider::pointer_up(MouseButton button) {
  const ButtonEvents b = button_events(button);
  return post_mouse(b.up, ev::current_pointer_location(), b.number, 0);
}

Result MacOSInputProvider::pointer_click(std::int32_t x, std::int32_t y, MouseButton button,
                                         std::uint32_t click_count) {
  if (click_count == 0) return {};
  if (auto moved = pointer_move(x, y); !moved) return moved;
  const ButtonEvents b = button_events(button);
  for (std::uint32_t i = 1; i <= click_count; ++i) {
    if (auto r = post_mouse(b.down, point(x, y), b.number, i); !r) return r;
    if (auto r = post_mouse(b.up, point(x, y), b.number, i); !r) return r;
    if (i == std::numeric_limits<std::uint32_t>::max()) break;
  }
  return {};
}

Result MacOSInputProvider::pointer_scroll(std::int32_t x, std::int32_t y, std::int32_t horizontal,
                                          std::int32_t vertical) {
  if (auto moved = pointer_move(x, y); !moved) return moved;
  ev::EventRef event =
      ev::create_scroll_wheel_event(nullptr, ev::ScrollUnit::Line, 2, vertical, horizontal);
  if (!event) {
    return std::unexpected(Error(Platform{-1, "CGEventCreateScrollWheelEvent failed"}));
  }
  post_event(event);
  return {};
}

Result MacOSInputProvider::key_event(const Key& key, bool down) {
  auto code = virtual_key_code(key);
  if (!code) return std::unexpected(std::move(code.error()));
  ev::EventRef event = ev::create_keyboard_event(nullptr, *code, down);
  if (!event) return std::unexpected(keyboard_failed());
  if (const std::uint64_t flag = modifier_flag(key); flag != 0) {
    if (down) {
      held_modifiers_.fetch_or(flag);
    } else {
      held_modifiers_.fetch_and(~flag);
    }
  }
  post_event(event);
  return {};
}

Result MacOSInputProvider::key_down(Key key) { return key_event(key, true); }

Result MacOSInputProvider::key_up(Key key) { return key_event(key, false); }

Result MacOSInputProvider::type_text(std::string_view text) {
  if (text.empty()) return {};
  // Bytes that are not UTF-8 have no characters to type; refuse before any event.
  if (!pelm_base::text::is_valid_utf8(text)) {
    return std::unexpected(Error(InvalidActionData{"text is not valid UTF-8"}));
  }
  const std::u32string all = scalars(text);
  // A keyboard that types through its layout's keys (a Wayland desktop's)
  // cannot type a character that is on no key: nothing is typed then.
  {
    std::u16string units;
    for (char32_t c : all) append_utf16(units, c);
    if (const auto c = ev::untypable_character(units)) {
      return std::unexpected(Error(Unsupported{
          fmt::format("typing '{}': the keyboard layout has no key for it", char_text(*c))}));
    }
  }
  for (std::size_t at = 0; at < all.size(); at += kTypeChunk) {
    std::u16string units;
    const std::size_t end = std::min(all.size(), at + kTypeChunk);
    for (std::size_t i = at; i < end; ++i) append_utf16(units, all[i]);
    for (const bool down : {true, false}) {
      ev::EventRef event = ev::create_keyboard_event(nullptr, 0, down);
      if (!event) return std::unexpected(keyboard_failed());
      ev::keyboard_set_unicode_string(event, units.size(), units.data());
      post_event(event);
    }
  }
  return {};
}

Result MacOSInputProvider::pointer_drag(std::int32_t start_x, std::int32_t start_y,
                                        std::int32_t end_x, std::int32_t end_y, MouseButton button,
                                        std::chrono::nanoseconds duration) {
  if (auto moved = pointer_move(start_x, start_y); !moved) return moved;
  if (auto pressed = pointer_down(button); !pressed) return pressed;
  const ButtonEvents b = button_events(button);
  const std::uint32_t steps = drag_steps(duration);
  for (std::uint32_t i = 1; i <= steps; ++i) {
    const ev::Point at =
        point(drag_coordinate(start_x, end_x, i, steps), drag_coordinate(start_y, end_y, i, steps));
    if (auto r = post_mouse(b.dragged, at, b.number, 0); !r) return r;
    if (i < steps) sleeper_(kDragStep);
  }
  return pointer_up(button);
}

}  // namespace quarl_macos::input
