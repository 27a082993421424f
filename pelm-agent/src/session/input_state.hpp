// What remote input holds pressed in one session, and the application of the
// operator's pointer and keyboard messages to the captured display.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "pelm-core/src/arc/arc.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"

namespace pelm_agent::session {

using pelm_platform::input::mac::DisplayRect;

// A normalised coordinate (0..1; NaN and infinities count as 0) mapped into
// the rectangle: the origin when it has no size, else origin +
// round(c x (size - 1)), halves away from zero.
std::pair<std::int32_t, std::int32_t> map_to_rect(double x, double y, const DisplayRect& rect);

class InputState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit InputState(std::function<Clock::time_point()> clock = nullptr);

  void pointer_control(const pelm_core::arc::PointerControl& message, const DisplayRect& rect);
  void keyboard_control(const pelm_core::arc::KeyboardControl& message);
  void lock_session(std::string_view attempt_id, const std::optional<DisplayRect>& rect);
  void secure_attention(std::string_view attempt_id, const std::optional<DisplayRect>& rect);
  // Releases every held button (only with a rectangle) and key; true when
  // nothing is held afterwards and every release was posted.
  bool release_injected_input(const std::optional<DisplayRect>& rect);

  std::uint32_t buttons() const { return buttons_; }
  bool key_pressed(std::uint32_t virtual_key) const {
    return virtual_key < 256 && pressed_[virtual_key];
  }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  std::function<Clock::time_point()> clock_;
  std::optional<Clock::time_point> last_secure_attention_;
  std::array<bool, 256> pressed_{};
  std::array<pelm_core::arc::KeyboardControl, 256> press_records_{};
  std::uint32_t buttons_ = 0;
  double last_x_ = 0.5;
  double last_y_ = 0.5;
};

}  // namespace pelm_agent::session
