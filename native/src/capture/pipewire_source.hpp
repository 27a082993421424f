// Screen capture of a GNOME Wayland desktop: the PipeWire stream of one
// monitor of the live mutter session (linux-host/facilities/wayland), taken
// through the WebRTC library's PipeWire stream, with the cursor from the
// stream's metadata. PipeWire is used for these desktops only.
//
// mutter sends a buffer only when the monitor (or the cursor) changed, and
// the library keeps the newest one. Each pass looks at the newest buffer:
// when it is not the one the pass before saw, or at least every
// kCompareEvery, it is compared with the picture passed on last, so that a
// buffer that only moved the cursor, or two buffers between passes, are told
// right. The frames handed on are copies: the library reuses its buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/scoped_refptr.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "modules/desktop_capture/mouse_cursor.h"

namespace webrtc {
class SharedScreenCastStream;
}

namespace linux_host::wayland {
class MutterSession;
}

namespace pelm_native::capture {

// Whether this process's desktop is captured from the compositor (a GNOME
// Wayland desktop) rather than from an X server.
bool compositor_capture();

class PipeWireSource {
 public:
  using Logger = std::function<void(const std::string&)>;
  static constexpr std::chrono::milliseconds kCompareEvery{100};

  explicit PipeWireSource(Logger log);
  ~PipeWireSource();
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  // Holds the live mutter session (or opens one) and starts the stream of
  // display `display_id` (1 for the first monitor). False with the reason.
  bool start(std::uint32_t display_id, std::string* why);
  // The session is gone (mutter closed it, left the bus, or the bus broke).
  bool lost() const;
  std::string lost_reason() const;

  // Whether the newest picture differs from the one passed on last; false
  // while there is none.
  bool changed();
  // A copy of the newest picture, its updated region the whole frame when
  // `changed` (else empty); nullptr while there is none. It becomes the
  // picture passed on last.
  std::unique_ptr<webrtc::DesktopFrame> take(bool changed);
  // The newest cursor image from the metadata, or nullptr.
  std::unique_ptr<webrtc::MouseCursor> cursor();

 private:
  Logger log_;
  std::shared_ptr<linux_host::wayland::MutterSession> session_;
  rtc::scoped_refptr<webrtc::SharedScreenCastStream> stream_;
  std::unique_ptr<webrtc::DesktopFrame> last_;  // the picture passed on last
  const std::uint8_t* seen_buffer_ = nullptr;
  std::chrono::steady_clock::time_point compared_{};
};

// The synchronous capturer's form (the WebRTC track path): a capturer of
// the first monitor whose CaptureFrame answers with a frame when the picture
// changed or `refresh` passed since the last one, and with SUCCESS and no
// frame otherwise (nothing new). The cursor is not drawn in. A lost session
// is a permanent error.
class PipeWireCapturer final : public webrtc::DesktopCapturer {
 public:
  PipeWireCapturer(PipeWireSource::Logger log, std::chrono::milliseconds refresh);
  // False with the reason when the stream cannot be started.
  bool start_stream(std::string* why) { return source_.start(display_, why); }

  void Start(Callback* callback) override { callback_ = callback; }
  void CaptureFrame() override;
  bool GetSourceList(SourceList* sources) override;
  bool SelectSource(SourceId id) override;

 private:
  PipeWireSource source_;
  std::chrono::milliseconds refresh_;
  std::uint32_t display_ = 1;
  Callback* callback_ = nullptr;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace pelm_native::capture
