// The platform's event posting into a KDE Plasma desktop, through the KWin
// session's fake input (kwin_session.hpp): absolute motion in the global
// logical space (the global display coordinates there), the rest as
// CompositorPoster says (the flags of a key among it), on the process's
// session (a new one after a loss). KWin follows the modifiers our keys
// hold as it does a real keyboard's; text is typed through the keys of the
// seat's keymap, read again for each session.
#pragma once

#include "linux-host/facilities/kwin/kwin_session.hpp"
#include "linux-host/facilities/wayland/compositor_poster.hpp"

namespace linux_host::kwin {

class KwinPoster final : public wayland::SessionPoster<KwinSession, &KwinSession::shared> {
 public:
  KwinPoster();

 protected:
  const wayland::KeyboardLayout* layout() override;
};

}  // namespace linux_host::kwin
