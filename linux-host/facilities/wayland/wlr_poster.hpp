// The platform's event posting into a wlroots desktop, through the wlroots
// session's virtual pointer and keyboard (wlr_session.hpp): absolute motion
// in the layout's coordinates (the global display coordinates there), the
// rest as CompositorPoster says, on the process's session (a new one after
// a loss); text is typed through the keys of the virtual keyboard's keymap.
#pragma once

#include "linux-host/facilities/wayland/compositor_poster.hpp"
#include "linux-host/facilities/wayland/wlr_session.hpp"

namespace linux_host::wayland {

class WlrootsPoster final : public SessionPoster<WlrSession, &WlrSession::shared> {
 public:
  WlrootsPoster();
  bool available() override;

 protected:
  const KeyboardLayout* layout() override;
};

}  // namespace linux_host::wayland
