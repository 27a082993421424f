// The platform's event posting into a wlroots desktop, through the wlroots
// session's virtual pointer and keyboard (wlr_session.hpp): absolute motion
// in the layout's coordinates (the global display coordinates there), the
// rest as CompositorPoster says, on the process's session (a new one after
// a loss); text is typed through the keys of the virtual keyboard's keymap.
#pragma once

#include <memory>

#include "linux-host/facilities/wayland/compositor_poster.hpp"
#include "linux-host/facilities/wayland/wlr_session.hpp"

namespace linux_host::wayland {

class WlrootsPoster final : public CompositorPoster {
 public:
  WlrootsPoster();
  bool available() override;
  bool hold() override;

 protected:
  const void* acquire() override;
  void release() override;
  bool motion(double x, double y) override;
  bool button(std::int32_t evdev_button, bool down) override;
  bool wheel(std::uint32_t axis, std::int32_t steps) override;
  bool key(std::uint32_t evdev_key, bool down) override;
  const KeyboardLayout* layout() override;

 private:
  std::shared_ptr<WlrSession> call_;
};

}  // namespace linux_host::wayland
