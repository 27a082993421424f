#include "linux-host/facilities/wayland/compositor_events.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "linux-host/facilities/wayland/compositor_poster.hpp"

namespace linux_host::wayland {

namespace {

using input_events::Event;
using input_events::EventType;
using input_events::scalars_of;
using input_events::wheel_clicks;

// The most wheel steps one scroll event becomes, per direction.
constexpr std::int64_t kMaxWheelSteps = 100;

bool is_modifier_key(std::uint16_t key_code) {
  return key_code == 54 || key_code == 55 || (key_code >= 56 && key_code <= 63);
}

// Posts one event through a Wayland compositor's backend: the modifiers its
// flags name and our events do not hold are pressed around it.
void post_to_compositor(CompositorPoster& poster, const Event& e) {
  const bool key_event = e.type == EventType::KeyDown || e.type == EventType::KeyUp;
  const std::vector<std::uint32_t> pressed =
      key_event && e.unicode.empty() && is_modifier_key(e.key_code)
          ? std::vector<std::uint32_t>{}
          : poster.press_flag_modifiers(e.flags);
  switch (e.type) {
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDragged:
    case EventType::LeftMouseDown:
    case EventType::RightMouseDown:
    case EventType::OtherMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseUp:
    case EventType::OtherMouseUp:
      poster.post_mouse(static_cast<int>(e.type), e.location.x, e.location.y,
                        static_cast<int>(e.mouse_button), e.click_state);
      break;
    case EventType::ScrollWheel: {
      auto steps = [&](std::int64_t v) {
        return static_cast<std::int32_t>(
            std::clamp(wheel_clicks(e, v), -kMaxWheelSteps, kMaxWheelSteps));
      };
      poster.post_wheel_steps(steps(e.wheel1), e.wheel_count >= 2 ? steps(e.wheel2) : 0);
      break;
    }
    case EventType::KeyDown:
    case EventType::KeyUp:
      if (!e.unicode.empty()) {
        // The text is typed once, with the chunk's key-down; text the
        // layout cannot type is typed not at all.
        if (e.type == EventType::KeyDown) poster.type_text(scalars_of(e.unicode));
      } else {
        poster.post_key(e.key_code, e.type == EventType::KeyDown, e.flags);
      }
      break;
    case EventType::Null:
      break;
  }
  poster.release_modifiers(pressed);
}

}  // namespace

CompositorEvents::CompositorEvents(std::shared_ptr<CompositorPoster> poster)
    : poster_(std::move(poster)) {}

bool CompositorEvents::ready() { return poster_->hold(); }

std::optional<input_events::Point> CompositorEvents::pointer_location() {
  // The compositor does not say where the pointer is: where ours went.
  const auto at = poster_->pointer_location();
  if (!at) return std::nullopt;
  return input_events::Point{at->first, at->second};
}

void CompositorEvents::post(const Event& event) { post_to_compositor(*poster_, event); }

std::optional<char32_t> CompositorEvents::untypable(std::u32string_view text) {
  return poster_->untypable(text);
}

}  // namespace linux_host::wayland
