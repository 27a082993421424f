// Synthetic pointer and keyboard input: the keys and buttons, and the
// interface a backend implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "pelm-base/src/expected.hpp"

namespace quarl_core::input {

// The kinds of key, in their fixed order. Shift, Control, Alt and Meta are
// the modifier keys.
enum class KeyKind : std::uint8_t {
  Char = 0,
  Shift,
  Control,
  Alt,
  Meta,
  Enter,
  Escape,
  Backspace,
  Tab,
  Space,
  Delete,
  Insert,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Home,
  End,
  PageUp,
  PageDown,
  F,
};

// A key: `Char` carries one Unicode character, `F` the function-key number.
// Which characters and numbers a backend can press is the backend's matter.
struct Key {
  KeyKind kind = KeyKind::Char;
  char32_t character = 0;
  std::uint8_t function = 0;

  static constexpr Key named(KeyKind kind) { return Key{kind, 0, 0}; }
  static constexpr Key ch(char32_t c) { return Key{KeyKind::Char, c, 0}; }
  static constexpr Key f(std::uint8_t n) { return Key{KeyKind::F, 0, n}; }

  constexpr bool is_modifier() const {
    return kind == KeyKind::Shift || kind == KeyKind::Control || kind == KeyKind::Alt ||
           kind == KeyKind::Meta;
  }
  bool operator==(const Key&) const = default;
};

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

using Result = std::expected<void, error::Error>;

// Synthetic input. Implementations are shared between threads through a
// reference-counted pointer and must be safe for concurrent calls.
// Coordinates are points of the global display space.
class InputProvider {
 public:
  virtual ~InputProvider() = default;

  virtual Result pointer_move(std::int32_t x, std::int32_t y) = 0;
  virtual Result pointer_down(MouseButton button) = 0;
  virtual Result pointer_up(MouseButton button) = 0;
  virtual Result pointer_click(std::int32_t x, std::int32_t y, MouseButton button,
                               std::uint32_t click_count) = 0;
  // Deltas in lines.
  virtual Result pointer_scroll(std::int32_t x, std::int32_t y, std::int32_t horizontal,
                                std::int32_t vertical) = 0;
  virtual Result key_down(Key key) = 0;
  virtual Result key_up(Key key) = 0;
  virtual Result type_text(std::string_view text) = 0;
  virtual Result pointer_drag(std::int32_t start_x, std::int32_t start_y, std::int32_t end_x,
                              std::int32_t end_y, MouseButton button,
                              std::chrono::nanoseconds duration) = 0;
};

}  // namespace quarl_core::input
