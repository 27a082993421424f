// A keyboard layout as a Wayland compositor knows it: an XKB keymap, read
// from the seat (the layout the person uses) or made from the XKB defaults
// (rules evdev, model pc105, layout us, unless XKB_DEFAULT_* say otherwise).
//
// It answers which key, with which modifiers, types a character (text is
// typed through the layout's keys: a character on no key cannot be typed),
// and follows the modifier state that pressing and releasing keys makes, for
// a virtual keyboard whose client must say its modifiers itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_host::wayland {

class KeyboardLayout {
 public:
  // Null when the keymap does not compile.
  static std::unique_ptr<KeyboardLayout> from_keymap(std::string_view keymap_text);
  static std::unique_ptr<KeyboardLayout> from_defaults();
  ~KeyboardLayout();
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  // The keymap in XKB's text form, as a compositor takes it.
  const std::string& text() const { return text_; }

  // One character's key: its evdev code, the modifier mask of its level,
  // and the evdev codes of the modifier keys that make that mask (for a
  // compositor that follows pressed keys).
  struct Stroke {
    std::uint32_t evdev = 0;
    std::uint32_t mods = 0;
    std::vector<std::uint32_t> modifier_keys;
  };
  // Tab, line feed and carriage return (Return), backspace and escape are
  // keys too; nothing for a character that no key of the first group types.
  std::optional<Stroke> stroke_for(char32_t c) const;
  // The first character of `text` without a stroke.
  std::optional<char32_t> untypable(std::u32string_view text) const;

  struct Modifiers {
    std::uint32_t depressed = 0;
    std::uint32_t latched = 0;
    std::uint32_t locked = 0;
    std::uint32_t group = 0;
    bool operator==(const Modifiers&) const = default;
  };
  // The state after a key (evdev code) went down or up.
  Modifiers update(std::uint32_t evdev, bool down);
  Modifiers modifiers() const;

 private:
  struct Xkb;
  KeyboardLayout() = default;
  static std::unique_ptr<KeyboardLayout> made(std::unique_ptr<Xkb> xkb);
  std::unique_ptr<Xkb> xkb_;
  std::string text_;
  // The evdev key that sets each single modifier bit, when one does.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> modifier_keys_;
};

}  // namespace linux_host::wayland
