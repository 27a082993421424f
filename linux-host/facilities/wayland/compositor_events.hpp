// The event calls (desktop/cg_events.hpp) into a Wayland desktop through its
// compositor's backend: each event goes to the backend's poster
// (compositor_poster.hpp), with the modifiers that its flags name and our
// events do not hold pressed around it; a scroll becomes wheel steps on both
// axes (at most 100 a direction), typed text goes through the keys of the
// session's layout, and the pointer is where our events put it (the
// compositor does not say).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "linux-host/desktop/cg_events.hpp"

namespace linux_host::wayland {

class CompositorPoster;

class CompositorEvents final : public input_events::EventTarget {
 public:
  explicit CompositorEvents(std::shared_ptr<CompositorPoster> poster);

  // A session of the backend for the event calls (CompositorPoster::hold).
  bool ready() override;
  std::optional<input_events::Point> pointer_location() override;
  void post(const input_events::Event& event) override;
  std::optional<char32_t> untypable(std::u32string_view text) override;

 private:
  std::shared_ptr<CompositorPoster> poster_;
};

}  // namespace linux_host::wayland
