// Screen capture of a Wayland desktop from its compositor's backend: in
// GNOME the PipeWire stream of a monitor of the live mutter session
// (pipewire_source.hpp), on a wlroots compositor the output's frames copied
// on change (screencopy_source.hpp).
//
// A source keeps the newest picture in a few buffers of its own
// (picture_pool.hpp), into which it writes only what changed: the tiles the
// compositor's damage touches that differ from the picture it had. Each
// pass asks whether something changed since the last frame (changed), and
// takes a frame (take): a share of the newest buffer, no copy, whose
// updated region is what changed since the frame taken before; the
// consumer converts and codes only that. A refresh (take with no change)
// hands the same picture again with an empty region.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "modules/desktop_capture/desktop_region.h"
#include "modules/desktop_capture/mouse_cursor.h"
#include "native/src/capture/picture_pool.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace pelm_native::capture {

// Whether this process's desktop is captured from the compositor (a Wayland
// desktop with a backend) rather than from an X server.
bool compositor_capture();

class CompositorSource {
 public:
  using Logger = std::function<void(const std::string&)>;

  virtual ~CompositorSource() = default;
  // The backend's name and where its changes come from, for the log.
  virtual const char* backend() const = 0;
  virtual const char* changes_from() const = 0;
  // Starts the frames of display `display_id` (1 for the first monitor).
  // False with the reason.
  virtual bool start(std::uint32_t display_id, std::string* why) = 0;
  // Opens what the backend's monitors are known through, where they are
  // known only once a session is open (mutter's), so that the main display
  // can be started first and alone; a failure is left for start to say.
  virtual void prepare() {}
  // The compositor's session is gone; capture cannot go on.
  virtual bool lost() const = 0;
  virtual std::string lost_reason() const = 0;
  // Whether the newest picture differs from the one passed on last (the
  // change is then what take(true) marks); false while there is none.
  virtual bool changed() = 0;
  // The newest cursor image, when the backend gives it apart; else null.
  virtual std::unique_ptr<webrtc::MouseCursor> cursor() { return nullptr; }
  // A descriptor that is readable while changed() or cursor() may have
  // something new (the source's own thread took a picture, a cursor image,
  // or its stream failed), so that the caller may sleep until then; -1 when
  // the source has none and is to be asked every pass.
  virtual int ready_fd() const { return -1; }

  // The newest picture (shared, not copied), its updated region what
  // changed since the last take with `changed` (else empty, and what
  // changed stays for the next); nullptr while there is none.
  std::unique_ptr<webrtc::DesktopFrame> take(bool changed);

  // The tiles that changes are found and passed on in.
  static constexpr int kTile = 32;

 protected:
  // The pictures and what changed in them since the last take (a source
  // may write them on a thread of its own).
  pelm_base::Mutex mutex_;
  PicturePool pool_ PELM_GUARDED_BY(mutex_);
  webrtc::DesktopRegion pending_ PELM_GUARDED_BY(mutex_);
};

// The backend's source for this desktop; null on an X11 desktop.
std::unique_ptr<CompositorSource> make_compositor_source(CompositorSource::Logger log);

// The synchronous capturer's form (the WebRTC track path): a capturer of
// one monitor (`display`, 1 for the first) whose CaptureFrame answers with
// a frame when the picture changed or `refresh` passed since the last one,
// and with SUCCESS and no frame otherwise (nothing new). A lost session is a permanent error.
class CompositorCapturer final : public webrtc::DesktopCapturer {
 public:
  CompositorCapturer(std::unique_ptr<CompositorSource> source, std::chrono::milliseconds refresh,
                     std::uint32_t display = 1);
  // False with the reason when the frames cannot be started.
  bool start_stream(std::string* why) { return source_->start(display_, why); }
  std::uint32_t display() const { return display_; }

  void Start(Callback* callback) override { callback_ = callback; }
  void CaptureFrame() override;
  bool GetSourceList(SourceList* sources) override;
  bool SelectSource(SourceId id) override;

 private:
  std::unique_ptr<CompositorSource> source_;
  std::chrono::milliseconds refresh_;
  std::uint32_t display_ = 1;
  Callback* callback_ = nullptr;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace pelm_native::capture
