// Synthetic pointer, scroll-wheel and keyboard input through the platform's
// event posting. Positions are points of the global display space; keys are
// mapped to the virtual key codes of the ANSI layout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "linux-host/desktop/cg_events.hpp"
#include "pelm-base/src/expected.hpp"

namespace quarl_macos::input {

using quarl_core::input::Key;
using quarl_core::input::KeyKind;
using quarl_core::input::MouseButton;
using quarl_core::input::Result;

// Event flag bits of the modifier keys.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// Pause between two steps of a drag.
inline constexpr std::chrono::milliseconds kDragStep{16};
// Unicode scalars carried by one typed-text event pair.
inline constexpr std::size_t kTypeChunk = 20;

// The flag bit of a modifier key (Shift, Control, Alt, Meta); 0 for any other.
std::uint64_t modifier_flag(const Key& key);

// The virtual key code of a key. A character outside the ANSI table is
// Unsupported; a function-key number outside 1..20 is InvalidActionData.
std::expected<std::uint16_t, quarl_core::error::Error> virtual_key_code(const Key& key);

// Sleeps for the whole span on the calling thread; a sleep cut short by a
// signal resumes for the rest.
void sleep_full(std::chrono::nanoseconds span);

// The drag path: for i = 1..steps the point start + round(i / steps * (end -
// start)) on each axis, rounding half away from zero, with the last step
// exactly on the end point. Steps: the duration's whole milliseconds divided
// by 16, at least 1.
std::uint32_t drag_steps(std::chrono::nanoseconds duration);
std::int32_t drag_coordinate(std::int32_t start, std::int32_t end, std::uint32_t step,
                             std::uint32_t steps);

class MacOSInputProvider final : public quarl_core::input::InputProvider {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  // Checks no permission and posts nothing. The sleeper serves the pauses of
  // a drag (tests pass one that only records).
  MacOSInputProvider();
  explicit MacOSInputProvider(Sleeper sleeper);
  static std::shared_ptr<MacOSInputProvider> create();

  Result pointer_move(std::int32_t x, std::int32_t y) override;
  Result pointer_down(MouseButton button) override;
  Result pointer_up(MouseButton button) override;
  Result pointer_click(std::int32_t x, std::int32_t y, MouseButton button,
                       std::uint32_t click_count) override;
  Result pointer_scroll(std::int32_t x, std::int32_t y, std::int32_t horizontal,
                        std::int32_t vertical) override;
  Result key_down(Key key) override;
  Result key_up(Key key) override;
  Result type_text(std::string_view text) override;
  Result pointer_drag(std::int32_t start_x, std::int32_t start_y, std::int32_t end_x,
                      std::int32_t end_y, MouseButton button,
                      std::chrono::nanoseconds duration) override;

  // The flag bits of the modifiers pressed through key_down and not yet
  // released through key_up.
  std::uint64_t held_modifiers() const { return held_modifiers_.load(); }

 private:
  // Adds the held modifiers to the event's flags, posts it and releases it;
  // one post at a time.
  void post_event(linux_host::input_events::EventRef event);
  Result post_mouse(linux_host::input_events::EventType type, linux_host::input_events::Point at,
                    std::uint32_t button, std::int64_t click_state);
  Result key_event(const Key& key, bool down);

  std::mutex post_lock_;
  std::atomic<std::uint64_t> held_modifiers_{0};
  Sleeper sleeper_;
};

}  // namespace quarl_macos::input
