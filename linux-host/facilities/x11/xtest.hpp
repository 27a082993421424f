// The X server's XTest extension, as every poster of input uses it: a
// connection checked for XTest, the one table from the platform's virtual
// key codes to X key symbols, the platform's mouse buttons as X buttons,
// and the faked events themselves. Callers serialise their use of a Device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::x11::xtest {

// The X key symbol for a platform key code (kVK_ANSI_A = 0, kVK_Return =
// 36, ...); nothing for codes the table does not know.
std::optional<unsigned long> keysym_for_key_code(std::uint16_t key_code);

// The X button of the platform's mouse button number: 1 (left, 0), 3
// (right, 1), 2 (middle, 2); further buttons (back, forward) follow the
// wheel's four.
unsigned button_for(std::int64_t button);

class Device {
 public:
  // `display_name` empty: the DISPLAY variable. With `follow_display`, a
  // change of DISPLAY since the connection was opened opens one to the
  // server it names now (a process that names another server, such as a
  // test's private one, reaches it).
  explicit Device(std::string display_name, bool follow_display = false);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The connection when the server offers XTest, else nullptr. `fresh` (when
  // given) is set when the connection was not checked before: a new
  // connection, on which nothing the caller did earlier holds.
  Display* display(bool* fresh = nullptr);

 private:
  bool follow_display_;
  std::string opened_for_;
  Connection x_;
  Display* checked_for_ = nullptr;  // the connection XTest was checked on
  bool xtest_ = false;
};

// Whether the server of `dpy` offers XTest.
bool offered(Display* dpy);

// One faked event, at once (CurrentTime); false when the request could not
// be queued.
bool motion(Display* dpy, int x, int y);
bool button(Display* dpy, unsigned x_button, bool down);
bool key(Display* dpy, unsigned keycode, bool down);

// The modifier state of the server's core pointer and keyboard (ShiftMask,
// ControlMask, ...), as the keys and buttons held now make it.
unsigned int modifier_state(Display* dpy);

// Whether `keysym` is a modifier key's (Shift, Control, Alt, Super, ...).
bool is_modifier_keysym(unsigned long keysym);

// Presses the modifiers that the platform's event flags name (Shift
// 0x20000, Control 0x40000, Option 0x80000, Command 0x100000, as Alt and
// Super) and the server does not hold already, by a real key or an earlier
// event: the keycodes pressed, which release_keys lets go after the event.
std::vector<unsigned> press_flag_modifiers(Display* dpy, std::uint64_t flags);
// Releases the keys, the last pressed first.
void release_keys(Display* dpy, const std::vector<unsigned>& keycodes);

// Presses and releases the key that gives `keysym` on the server of `dpy`,
// and waits until the server has them; false when the server offers no
// XTest or has no key for the symbol.
bool tap_keysym(Display* dpy, unsigned long keysym);

}  // namespace linux_host::x11::xtest
