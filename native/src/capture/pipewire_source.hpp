// Screen capture of a GNOME Wayland desktop: the PipeWire stream of one
// monitor of the live mutter session (linux-host/facilities/wayland), taken
// through the WebRTC library's PipeWire stream, with the cursor from the
// stream's metadata. PipeWire is used for these desktops only.
//
// mutter sends a buffer only when the monitor (or the cursor) changed, and
// the library keeps the newest one, without saying what in it changed. Each
// pass looks at the newest buffer: when it is not the one the pass before
// saw, or at least every kCompareEvery, it is compared with the picture
// passed on last, tile by tile, so that a buffer that only moved the cursor,
// or two buffers between passes, are told right; the tiles that differ are
// the change (every differing pixel lies in one). The library reuses its
// buffers: what is kept is copied.
#pragma once

#include <chrono>
#include <memory>

#include "api/scoped_refptr.h"
#include "native/src/capture/compositor_source.hpp"

namespace webrtc {
class SharedScreenCastStream;
}

namespace linux_host::wayland {
class MutterSession;
}

namespace pelm_native::capture {

// The rectangles of `a` (tiles of `tile` pixels, the last ones cut at the
// edges) where it differs from `b`, of the same size; both copied from
// `a` into `b` as found when `update` is set.
webrtc::DesktopRegion changed_tiles(const webrtc::DesktopFrame& a, webrtc::DesktopFrame& b,
                                    int tile, bool update);

class PipeWireSource final : public CompositorSource {
 public:
  static constexpr std::chrono::milliseconds kCompareEvery{100};
  static constexpr int kTile = 32;

  explicit PipeWireSource(Logger log);
  ~PipeWireSource() override;
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  const char* backend() const override { return "pipewire"; }
  const char* changes_from() const override { return "compare"; }
  // Holds the live mutter session (or opens one) and starts the stream.
  bool start(std::uint32_t display_id, std::string* why) override;
  bool lost() const override;
  std::string lost_reason() const override;
  bool changed() override;
  std::unique_ptr<webrtc::MouseCursor> cursor() override;

 private:
  Logger log_;
  std::shared_ptr<linux_host::wayland::MutterSession> session_;
  rtc::scoped_refptr<webrtc::SharedScreenCastStream> stream_;
  const std::uint8_t* seen_buffer_ = nullptr;
  std::chrono::steady_clock::time_point compared_{};
};

}  // namespace pelm_native::capture
