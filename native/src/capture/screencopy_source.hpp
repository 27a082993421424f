// Screen capture of a wlroots desktop: the frames of one output of the
// process's wlroots session (linux-host/facilities/wayland/wlr_session.hpp),
// copied by the compositor each time the output was damaged, with the
// rectangles it reports as damaged; of those, the tiles that differ from the
// picture kept are the frames' change. The cursor is drawn into the frames
// (the protocol gives it no other way). The capture thread sleeps until the
// compositor copied a frame (ready_fd), not asking on every pass.
#pragma once

#include <memory>

#include "native/src/capture/compositor_source.hpp"

namespace linux_host::wayland {
class ScreenCopy;
}

namespace pelm_native::capture {

class ScreencopySource final : public CompositorSource {
 public:
  explicit ScreencopySource(Logger log);
  ~ScreencopySource() override;
  ScreencopySource(const ScreencopySource&) = delete;
  ScreencopySource& operator=(const ScreencopySource&) = delete;

  const char* backend() const override { return "screencopy"; }
  const char* changes_from() const override { return "damage"; }
  bool start(std::uint32_t display_id, std::string* why) override;
  bool lost() const override;
  std::string lost_reason() const override;
  bool changed() override;
  // Readable once the compositor copied a frame, until changed() took it
  // (while consumers hold every buffer it is not taken, and the capture
  // thread asks again each pass), and for good once the copy failed or the
  // compositor's session is lost.
  int ready_fd() const override;

 private:
  Logger log_;
  std::unique_ptr<linux_host::wayland::ScreenCopy> copy_;
};

}  // namespace pelm_native::capture
