// The platform's virtual key codes as Linux evdev key codes. Both name a
// key by its place on the keyboard (kVK_ANSI_A is the key where an ANSI
// keyboard has A), so the table is layout-free: the compositor's layout
// decides what the key types, as the platform's does. The same keys as the
// X server's table (facilities/x11/xtest.hpp).
#pragma once

#include <cstdint>
#include <optional>

namespace linux_host::wayland {

std::optional<std::uint32_t> evdev_key_for_key_code(std::uint16_t key_code);

// The evdev code of the platform's mouse button number: BTN_LEFT (0),
// BTN_RIGHT (1), BTN_MIDDLE (2), BTN_SIDE (3), BTN_EXTRA (4); nothing past.
std::optional<std::int32_t> evdev_button_for(std::int64_t button);

// Modifier keys (evdev): those that event flags name, and that the
// first-key fix taps.
inline constexpr std::uint32_t kEvdevLeftShift = 42;
inline constexpr std::uint32_t kEvdevRightShift = 54;
inline constexpr std::uint32_t kEvdevLeftCtrl = 29;
inline constexpr std::uint32_t kEvdevRightCtrl = 97;
inline constexpr std::uint32_t kEvdevLeftAlt = 56;
inline constexpr std::uint32_t kEvdevRightAlt = 100;
inline constexpr std::uint32_t kEvdevLeftMeta = 125;
inline constexpr std::uint32_t kEvdevRightMeta = 126;

}  // namespace linux_host::wayland
