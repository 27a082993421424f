// The producer of the WebRTC-track session's video: a capture thread that
// drives the synchronous desktop capturer, converts each BGRA frame to I420
// and pushes it into the native video source behind the track, publishing
// the captured display's rectangle and keeping the display awake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"

struct pelm_video_source;

namespace pelm_agent::wrtc_video_stream {

struct WrtcShared {
  std::atomic<std::int64_t> display_id{0};
  pelm_platform::input::mac::SharedDisplayRect display_rect;
  std::atomic<std::uint64_t> frames_pushed{0};
};

// At most one capture request per 8,333,333 ns (120 per second): the
// library's X11 capturer answers at once, so an unpaced loop would spin a
// core converting the same picture over and over.
inline constexpr std::int64_t kFrameIntervalNs = 8'333'333;

class WrtcVideoStream {
 public:
  // Takes over `source` (one reference). Reasons on `failures`:
  // "screen_capture_permission_denied", "screen_capturer_unavailable",
  // "screen_capture_permanent_error". Throws std::runtime_error("spawn
  // pelm-wrtc-cap thread") when the thread cannot be started.
  static std::unique_ptr<WrtcVideoStream> start(
      pelm_video_source* source, std::string attempt_id,
      pelm_base::async::UnboundedSender<std::string> failures);
  // Sets the stop flag and joins the thread.
  ~WrtcVideoStream();
  WrtcVideoStream(const WrtcVideoStream&) = delete;
  WrtcVideoStream& operator=(const WrtcVideoStream&) = delete;

  const std::shared_ptr<WrtcShared>& shared() const { return shared_; }
  // Where the operator's pointer goes: the captured display's rectangle,
  // or, until the capture has published one (a compositor's stream may take
  // seconds to start, or, headless, send no frame), the main display's.
  pelm_platform::input::mac::DisplayRect pointer_rect() const;

 private:
  WrtcVideoStream() = default;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<WrtcShared> shared_;
  std::thread thread_;
};

}  // namespace pelm_agent::wrtc_video_stream
