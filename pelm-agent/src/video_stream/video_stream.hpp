// The screen side of a custom-video session: the native capture thread with
// an observer that hands frames to an encoder thread (dropping them while it
// is busy), the encoder thread (BGRA to I420, AV1, A1DC, the send pacer), a
// statistics thread reporting every 4 seconds, the control messages
// VideoInfo, CursorImage, ScreenSources and DebugStats on "pelm-control",
// the captured display's rectangle, and the bitrate adaptation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-core/src/bitrate/bitrate.hpp"
#include "pelm-core/src/bitrate/queue_guard.hpp"
#include "pelm-core/src/pacer/pacer.hpp"
#include "pelm-media/src/capture/capture.hpp"
#include "pelm-media/src/encode/block_map.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"
#include "pelm-webrtc/src/data_channel.hpp"

namespace pelm_agent::video_stream {

using pelm_platform::input::mac::DisplayRect;
using pelm_platform::input::mac::SharedDisplayRect;

// What the stream, its observer, its threads and the session share.
struct StreamShared {
  pelm_base::Mutex sources_mutex;
  std::vector<pelm_media::capture::SourceInfo> sources PELM_GUARDED_BY(sources_mutex);
  pelm_base::Mutex selected_mutex;
  std::optional<std::int64_t> selected PELM_GUARDED_BY(selected_mutex);
  pelm_base::Mutex selected_name_mutex;
  std::string selected_name PELM_GUARDED_BY(selected_name_mutex);
  pelm_base::Mutex pending_cursor_mutex;
  std::vector<std::uint8_t> pending_cursor PELM_GUARDED_BY(pending_cursor_mutex);
  std::atomic<std::uint64_t> selected_display{0};
  SharedDisplayRect display_rect;
  std::atomic<std::uint32_t> frame_width{0};
  std::atomic<std::uint32_t> frame_height{0};
  std::atomic<std::uint32_t> sent_video_width{0};
  std::atomic<std::uint32_t> sent_video_height{0};
  // Set by announce_size_again; the encoder takes it with the next frame.
  std::atomic<bool> announce_size{false};
  std::atomic<bool> video_open{true};
};

// The largest A1DC message for the video channel's peer: 131072 bytes, or
// the SCTP transport's maximum message size when that is smaller (and
// known: positive and finite).
std::uint64_t a1dc_message_limit(double sctp_max_message_size);

// One binary control message; false (with "vdc control send failed"
// logged) when it is refused, and false for empty bytes.
bool send_control(const pelm_webrtc::DataChannel& channel, std::span<const std::uint8_t> bytes,
                  std::string_view label, std::string_view attempt_id);

// Sends a cursor image whose send failed before, if there is one.
void retry_cursor_image(StreamShared& shared, const pelm_webrtc::DataChannel& control,
                        std::string_view attempt_id);

// Updates the name of the selected source (sources, selected and
// selected_name locked in this order).
void update_selected_name(StreamShared& shared);

// A rendezvous hand-over of captured frames to the encoder thread: a send
// succeeds only while the receiver waits. What changed in the frames that
// did not go through is added to the next frame that does, so that the
// receiver learns of every change since the frame it had before.
class FrameChannel {
 public:
  struct Item {
    pelm_capture_frame* frame = nullptr;
    std::uint64_t capture_us = 0;
    // The blocks that changed since the previous frame offered.
    pelm_media::encode::BlockMap changed;
  };
  enum class SendResult { Sent, Busy, Disconnected };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<FrameChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Never waits. A frame not taken leaves its changes to the next one;
    // the caller still owns and releases it.
    SendResult try_send(Item item) const;
    // A frame that was not offered (and is released by the caller) leaves
    // its changes to the next one.
    void missed(const pelm_media::encode::BlockMap& changed) const;

   private:
    std::shared_ptr<FrameChannel> channel_;
  };

  // Waits for a frame; nothing once every sender is gone.
  std::optional<Item> recv();
  // A frame taken but not encoded: its changes go to the next one.
  void defer(const pelm_media::encode::BlockMap& changed);
  // The receiver is gone: later sends are Disconnected; a frame left over is
  // released.
  void close_receiver();

 private:
  pelm_base::Mutex mutex_;
  std::condition_variable cv_;
  int senders_ = 0;
  bool waiting_ = false;
  bool receiver_gone_ = false;
  std::optional<Item> slot_;
  // The changes of frames that did not go through since the last one that
  // did.
  pelm_media::encode::BlockMap missed_ PELM_GUARDED_BY(mutex_);
  bool missed_any_ PELM_GUARDED_BY(mutex_) = false;
};

// The stream's statistics thread is its timer as well: besides DebugStats
// every 4 s it makes the key frame that a throttled request was kept for, and
// asks the capture for a frame when frames were held back, each when due
// (times of pelm_time_millis; 0: nothing due).
struct StreamTimer {
  pelm_base::Mutex mutex;
  std::condition_variable cv;
  bool stop PELM_GUARDED_BY(mutex) = false;
  std::uint64_t key_frame_due_ms PELM_GUARDED_BY(mutex) = 0;
  std::uint64_t frame_due_ms PELM_GUARDED_BY(mutex) = 0;
  void key_frame_at(std::uint64_t due_ms);
  void frame_at(std::uint64_t due_ms);
};

// The bitrate adaptation and what its samples touch, shared by the stream,
// the encoder thread and the session.
struct BitrateState {
  explicit BitrateState(const pelm_core::bitrate::Settings& settings)
      : controller(settings), guard(settings.feedback_timeout_ms) {}
  pelm_base::Mutex mutex;
  pelm_core::bitrate::BitrateAdaptation controller PELM_GUARDED_BY(mutex);
  // Holds frames back while the operator's side reports a long queue.
  pelm_core::bitrate::QueueGuard guard;
  std::atomic<std::uint32_t> encoder_target_bps{0};
  std::atomic<std::uint64_t> last_sample_ms{0};
  std::uint32_t min_interval_ms = 250;
};

// One sample of the bitrate adaptation (labels "session", "buffered",
// "encoder"); logs "AIMD update" and, on a change, "vdc bitrate adaptation:
// target changed".
void apply_receive_stats(std::string_view attempt_id, std::string_view source,
                         BitrateState& bitrate, pelm_core::pacer::Pacer& pacer,
                         const pelm_webrtc::DataChannel& video, bool send_failed,
                         const pelm_core::arc::VideoReceiveStats* stats);

class WireLatency;
#ifdef PELM_TEST_HOOKS
// The time from each frame's capture to the hand-over of its last A1DC
// packet to the data channel, kept for the tests' build only.
class WireLatency {
 public:
  struct Summary {
    std::uint64_t frames = 0;
    std::uint64_t p50_us = 0;
    std::uint64_t p99_us = 0;
    std::uint64_t max_us = 0;
    // Capture to the packets' queueing at the pacer: the share of
    // conversion, encoding and packetisation.
    std::uint64_t queued_p50_us = 0;
    std::uint64_t queued_p99_us = 0;
  };
  void record(std::uint64_t us) { add(wire_, us); }
  void record_queued(std::uint64_t us) { add(queued_, us); }
  Summary summary() const;

 private:
  static constexpr std::size_t kMaxSamples = 1 << 16;
  void add(std::vector<std::uint64_t>& samples, std::uint64_t us);
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> wire_;
  std::vector<std::uint64_t> queued_;
};
#endif

class VdcVideoStream {
 public:
  // Starts the pacer, the encoder and statistics threads and, when Screen
  // Recording is granted, the capture thread. A missing permission puts
  // "screen_capture_permission_denied" on `video_failures`; the stream then
  // runs without capture. `sctp_max_message_size` is the peer connection's
  // (negative when unknown). Throws std::runtime_error for a thread or
  // native object that cannot be made.
  static std::unique_ptr<VdcVideoStream> start(
      pelm_webrtc::DataChannel video, pelm_webrtc::DataChannel control,
      const pelm_core::bitrate::Settings& settings, std::string attempt_id,
      pelm_base::async::UnboundedSender<std::string> video_failures,
      double sctp_max_message_size = -1.0);
  ~VdcVideoStream();
  VdcVideoStream(const VdcVideoStream&) = delete;
  VdcVideoStream& operator=(const VdcVideoStream&) = delete;

  // "pelm-control" opened: the screen list again, and a pending cursor.
  void control_channel_opened();
  // The encoder makes the next frame a key frame; capture passes that
  // frame on even when the screen does not change.
  void request_key_frame() {
    key_frame_request_->store(true);
    if (capture_) capture_->request_frame();
  }
  // The same at `due_ms` (pelm_time_millis): a request the throttle kept.
  void request_key_frame_at(std::uint64_t due_ms);
  // Makes the next frame announce its size with VideoInfo again.
  void announce_size_again();
  // Frames captured while the channel was closed were dropped: on opening
  // again the screen is sent at once, even when it does not change.
  void set_video_open(bool open) {
    shared_->video_open.store(open);
    if (open && capture_) capture_->request_frame();
  }
  // The peer's SCTP limit changed (or became known).
  void set_sctp_max_message_size(double size);
  // The session's bitrate samples ("session" with statistics, "buffered").
  void apply_receive_stats(std::string_view source, const pelm_core::arc::VideoReceiveStats* stats);

  const std::shared_ptr<StreamShared>& shared() const { return shared_; }
  const std::shared_ptr<pelm_core::pacer::Pacer>& pacer() const { return pacer_; }
  // The capture thread; null when capture is not permitted.
  const std::shared_ptr<pelm_media::capture::CaptureThread>& capture() const { return capture_; }
  std::uint32_t target_bps() const;
  std::uint64_t message_limit() const { return message_limit_->load(); }

 private:
  VdcVideoStream() = default;

  std::string attempt_id_;
  std::optional<FrameChannel::Sender> frames_;
  std::shared_ptr<FrameChannel> frame_channel_;
  std::shared_ptr<std::atomic<bool>> key_frame_request_;
  std::shared_ptr<BitrateState> bitrate_;
  std::shared_ptr<pelm_core::pacer::Pacer> pacer_;
  std::shared_ptr<StreamShared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> message_limit_;
  pelm_webrtc::DataChannel video_;
  pelm_webrtc::DataChannel control_;
  std::shared_ptr<pelm_media::capture::CaptureThread> capture_;

  std::shared_ptr<StreamTimer> timer_;
  // Test builds only (null in the product; the member keeps one layout in
  // every build).
  std::shared_ptr<WireLatency> wire_;
  std::thread encoder_;
  std::thread stats_;
};

}  // namespace pelm_agent::video_stream
