// Which captured frames go on to the consumer. A capture pass runs at the
// capture cap whatever the screen does (the cursor and the job queue are
// served in it), but its frame is passed on only when the picture changed,
// with a refresh now and then on an unchanged screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace webrtc {
class DesktopCaptureOptions;
class DesktopFrame;
}  // namespace webrtc

namespace pelm_native::capture {

// The capture cap: at most one capture pass per 8,333,333 ns (120 a second).
inline constexpr std::int64_t kCaptureIntervalNs = 8'333'333;

class DeliveryRule {
 public:
  using Clock = std::chrono::steady_clock;

  // How often an unchanged screen still gets a frame: a consumer that
  // missed a change unnoticed (an encode that failed, a channel that was
  // closed) catches up, and an encoder sharpens a picture it sent at low
  // quality. Such a frame carries no changed region: a consumer that keeps
  // its last picture converts and codes nothing of it. The
  // capture thread's consumer asks for the frame of a key frame with a
  // frame request, so it is refreshed every 3 s; the desktop capturer feeds
  // the WebRTC library's encoder, whose key frames (asked for by the
  // receiving peer) and rate control wait for the next frame, so once a
  // second.
  static constexpr std::chrono::milliseconds kThreadRefresh{3000};
  static constexpr std::chrono::milliseconds kTrackRefresh{1000};

  explicit DeliveryRule(std::chrono::milliseconds refresh) : refresh_(refresh) {}
  // A changed frame that the consumer let go of inside its callback (an
  // encoder still busy with the frame before drops it so) is followed this
  // soon by the unchanged picture: the last state of a burst of changes
  // does not wait for the next refresh.
  static constexpr std::chrono::milliseconds kSettle{100};

  // The next frame is passed on whatever it shows (a new run, a new source).
  void reset() { passed_any_ = false; }

  bool wanted(bool changed, Clock::time_point now) const {
    if (!passed_any_ || changed) return true;
    const auto quiet = now - last_;
    return quiet >= refresh_ || (settle_ && quiet >= kSettle);
  }

  // When an unchanged frame is next due (a refresh or a follow-up).
  Clock::time_point next_due() const {
    if (!passed_any_) return Clock::time_point{};
    return last_ + (settle_ ? std::chrono::duration_cast<Clock::duration>(kSettle)
                            : std::chrono::duration_cast<Clock::duration>(refresh_));
  }

  // A frame was passed on; `kept`: the consumer still held it when its
  // callback returned.
  void passed(bool changed, bool kept, Clock::time_point now) {
    passed_any_ = true;
    last_ = now;
    settle_ = changed && !kept;
  }

 private:
  std::chrono::milliseconds refresh_;
  bool passed_any_ = false;
  bool settle_ = false;
  Clock::time_point last_{};
};

// Whether the frame's picture differs from the capturer's previous one.
// The library's X11 capturer marks what the server's DAMAGE reported (the
// whole frame after a start, a source change or a new screen size); with
// updated-region detection on, what its compare with the previous grab
// found.
bool frame_changed(const webrtc::DesktopFrame& frame);

// Makes the capturer mark changes: without DAMAGE (or XFIXES, which the
// library's use of DAMAGE needs) on the server, every grab would be marked
// as wholly changed, so the library's compare with the previous grab is
// turned on instead. True when the server's DAMAGE is used.
bool mark_changes(webrtc::DesktopCaptureOptions& options);

// Notices the server's DAMAGE and cursor notifications that some other
// reader of the shared X connection takes from its queue once the grab is
// done. The cursor monitor reads the connection after the grab: a
// notification it takes there (the screen changed after the capturer
// fetched its damage) would leave nothing to wake the wait, and as DAMAGE
// reports only the change from an empty region, no later drawing would
// either; the screen would stand still until the next refresh.
class ChangeWatch {
 public:
  explicit ChangeWatch(webrtc::DesktopCaptureOptions& options);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Before a grab: a change notified until after_grab() is fetched by it.
  void before_grab() {
    armed_ = false;
    seen_ = false;
  }
  // After a grab: a notification taken from now on needs another pass.
  void after_grab() { armed_ = true; }
  bool seen() const { return seen_; }

 private:
  class Handler;
  webrtc::DesktopCaptureOptions& options_;
  std::unique_ptr<Handler> handler_;
  int types_[2] = {-1, -1};
  bool armed_ = false;
  bool seen_ = false;
};

// Waits until `fd` or `wake_fd` (either may be -1) is readable or `until`
// has come.
void wait_for_readable(int fd, int wake_fd, std::chrono::steady_clock::time_point until);

// Waits until the X connection of `options` has something to read (the
// server's DAMAGE and cursor notifications and screen changes arrive there),
// `wake_fd` is readable, or `until` has come. Returns at once when events
// are already queued.
void wait_for_x_events(const webrtc::DesktopCaptureOptions& options, int wake_fd,
                       std::chrono::steady_clock::time_point until);

// False but in a test build whose benchmark asked for every pass's frame.
bool every_pass_for_tests();

}  // namespace pelm_native::capture
