// Posting the event calls' events into the X server named by DISPLAY through
// the XTest extension, as a user's mouse and keyboard would.
//
// Pointer events move the pointer and press X buttons 1 (left), 3 (right)
// and 2 (middle); a wheel line is one click of button 4 (up), 5 (down), 6
// (left) or 7 (right). A key event's platform key code goes through the key
// table of xtest.hpp (the one event posting uses) to an X key symbol and
// from there to the server's keycode. A key
// event that carries typed text types each character instead: the keycode
// (and Shift, for the second level) that gives the character's key symbol,
// or, for a character that is on no key, a spare keycode mapped to it for
// the moment and restored afterwards. X has no click count: the client
// counts presses that follow each other closely, as ours do. Modifier flags
// that an event carries and the server does not hold are pressed around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "linux-host/desktop/cg_events.hpp"

namespace linux_host::input_events::x_events {

// Whether the server can be reached and offers XTest.
bool available();

// Posts the event; false when the server cannot be reached or refused it.
bool post(const Event& event);

// Where the server's pointer stands; nothing without a server.
std::optional<Point> pointer_location();

// The event calls' target (desktop/cg_events.hpp) in the X server of
// DISPLAY: the calls above. The X server types any character (a spare
// keycode is borrowed for one that is on no key).
class XEvents final : public EventTarget {
 public:
  bool ready() override;
  std::optional<Point> pointer_location() override;
  void post(const Event& event) override;
  std::optional<char32_t> untypable(std::u32string_view text) override;
};

// The X key symbol of a character (Latin-1 symbols for their own code
// points, the Unicode range above them, the keys for tab, line feed and
// carriage return, backspace and escape); nothing for a control character
// or a value that is no Unicode scalar.
std::optional<unsigned long> keysym_for_character(char32_t c);

}  // namespace linux_host::input_events::x_events
