// Posting the operator's input into the session: key presses through a
// table from Windows virtual-key codes to the platform's key codes, pointer
// buttons with click counting, the wheel, and locking the screen (through
// logind on Linux).
//
// In a user session events go to the session's event tap and need the
// Accessibility permission; at the login window (the launch context's
// login_window flag) the older posting calls are used without that check.
// On Linux both reach the linux-host event poster (XTest on the session's X
// server, or a test's recorder).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace pelm_platform::input::mac {

// The captured display in global display coordinates.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// The rectangle as the video streams publish it: four atomics written one
// by one, so a reader may see a mix of two consecutive values.
struct SharedDisplayRect {
  std::atomic<std::int32_t> x{0};
  std::atomic<std::int32_t> y{0};
  std::atomic<std::int32_t> width{0};
  std::atomic<std::int32_t> height{0};

  void store(const DisplayRect& r) {
    x.store(r.x, std::memory_order_relaxed);
    y.store(r.y, std::memory_order_relaxed);
    width.store(r.width, std::memory_order_relaxed);
    height.store(r.height, std::memory_order_relaxed);
  }
  DisplayRect load() const {
    return DisplayRect{x.load(std::memory_order_relaxed), y.load(std::memory_order_relaxed),
                       width.load(std::memory_order_relaxed),
                       height.load(std::memory_order_relaxed)};
  }
};

enum class PointerButton : std::uint8_t { Left = 0, Middle = 1, Right = 2 };

// The platform key code of a Windows virtual key (bit 4 of `flags` makes
// Enter the keypad's); nothing for keys the table does not list.
std::optional<std::uint16_t> key_code_for(std::uint32_t virtual_key, std::uint32_t flags);

bool inject_keyboard_key(std::uint32_t virtual_key, std::uint32_t flags, bool down);
// `mask` is the button mask after this change (bit 0 left, 1 right, 2 middle).
bool inject_pointer_button(std::int32_t x, std::int32_t y, PointerButton button, bool down,
                           std::uint32_t mask);
bool inject_pointer_wheel(std::int32_t x, std::int32_t y, double delta);
// Locks the session (logind's LockSession for this process's session);
// false at the login window or when logind could not lock it, with the
// reason logged.
bool lock_session();
bool post_mouse_event(int type, std::int32_t x, std::int32_t y, int button,
                      std::int64_t click_count);
bool post_login_window_mouse(std::int32_t x, std::int32_t y, std::uint32_t mask);

#ifdef PELM_TEST_HOOKS
// The monotonic clock of click counting (nullptr: the steady clock), and a
// reset of the click records.
void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void reset_click_state_for_tests();
#endif

}  // namespace pelm_platform::input::mac
