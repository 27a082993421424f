// The platform's event posting into a KDE Plasma desktop, through the KWin
// session's fake input (kwin_session.hpp): absolute motion in the global
// logical space (the global display coordinates there), the rest as
// CompositorPoster says (the flags of a key among it), on the process's
// session (a new one after a loss). KWin follows the modifiers our keys
// hold as it does a real keyboard's; text is typed through the keys of the
// seat's keymap, read again for each session.
#pragma once

#include <memory>

#include "linux-host/facilities/kwin/kwin_session.hpp"
#include "linux-host/facilities/wayland/compositor_poster.hpp"

namespace linux_host::kwin {

class KwinPoster final : public wayland::CompositorPoster {
 public:
  KwinPoster();
  ~KwinPoster() override;
  bool available() override;
  bool hold() override;

 protected:
  const void* acquire() override;
  void release() override;
  bool motion(double x, double y) override;
  bool button(std::int32_t evdev_button, bool down) override;
  bool wheel(std::uint32_t axis, std::int32_t steps) override;
  bool key(std::uint32_t evdev_key, bool down) override;
  const wayland::KeyboardLayout* layout() override;

 private:
  std::shared_ptr<KwinSession> call_;
  const void* layout_of_ = nullptr;  // the session the layout was read for
  std::unique_ptr<wayland::KeyboardLayout> layout_;
};

}  // namespace linux_host::kwin
