// Screen capture of a Wayland desktop whose compositor casts its monitors
// to PipeWire: the stream of one monitor (a node of the session's PipeWire
// daemon that the compositor's backend opens: a monitor of the live mutter
// session, or an output's screen cast of KWin), taken through the WebRTC
// library's PipeWire stream, with the cursor from the stream's metadata.
// PipeWire is used for these desktops only.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/scoped_refptr.h"
#include "native/src/capture/compositor_source.hpp"
#include "pelm-base/src/expected.hpp"

namespace webrtc {
class SharedScreenCastStream;
}

namespace pelm_native::capture {

// The PipeWire node of one monitor, held open by the compositor's backend
// while the value lives.
struct PipeWireNode {
  std::uint32_t node_id = 0;
  std::string connector;       // the monitor's name, for the log
  std::shared_ptr<void> keep;  // the backend's session or stream
  // The backend's session or stream is gone, and why.
  std::function<bool()> lost;
  std::function<std::string()> lost_reason;
};
// Opens the node of display `display_id` (1 for the first monitor); the
// error says why it cannot be had.
using NodeOpener =
    std::function<std::expected<PipeWireNode, std::string>(std::uint32_t display_id)>;

// The rectangles of `a` (tiles of `tile` pixels, the last ones cut at the
// edges) where it differs from `b`, of the same size; both copied from
// `a` into `b` as found when `update` is set.
webrtc::DesktopRegion changed_tiles(const webrtc::DesktopFrame& a, webrtc::DesktopFrame& b,
                                    int tile, bool update);

class PipeWireSource final : public CompositorSource {
 public:
  static constexpr std::chrono::milliseconds kCompareEvery{100};
  static constexpr int kTile = 32;

  PipeWireSource(Logger log, NodeOpener open);
  ~PipeWireSource() override;
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  const char* backend() const override { return "pipewire"; }
  const char* changes_from() const override { return "compare"; }
  // Opens the monitor's node (holding the backend's session) and starts the
  // stream.
  bool start(std::uint32_t display_id, std::string* why) override;
  bool lost() const override;
  std::string lost_reason() const override;
  bool changed() override;
  std::unique_ptr<webrtc::MouseCursor> cursor() override;

 private:
  Logger log_;
  NodeOpener open_;
  std::optional<PipeWireNode> node_;
  rtc::scoped_refptr<webrtc::SharedScreenCastStream> stream_;
  const std::uint8_t* seen_buffer_ = nullptr;
  std::chrono::steady_clock::time_point compared_{};
};

}  // namespace pelm_native::capture
