// Inside the flat WebRTC interface: the handle records and the helpers that
// every translation unit of it shares. Only the native layer includes this
// header (it pulls in the library's headers).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/data_channel_interface.h"
#include "api/peer_connection_interface.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media/base/adapted_video_track_source.h"
#include "native/src/webrtc/pelm_webrtc.h"
#include "native/src/webrtc/states.hpp"
#include "rtc_base/thread.h"

namespace pelm_native {

// Ends the process when an exception reaches the boundary of the interface.
// Only allocation failure can raise one in here, and a half-built native
// object cannot be unwound safely.
[[noreturn]] void die_on_exception(const char* where) noexcept;

// Runs `fn`, ending the process if it throws.
template <class F>
auto guarded(const char* where, F&& fn) noexcept -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    die_on_exception(where);
  }
}

// Writes a heap copy of `text` to `*out` when the caller asked for it.
void set_error(char** out, std::string_view text) noexcept;
// A heap copy of `text` for the caller, NULL when it cannot be allocated.
char* heap_string(std::string_view text) noexcept;

// What a connection shares with the data channels made on it: the SCTP
// transport's maximum message size as last read (-1 unknown), read by any
// sending thread, and the connection to read it from (signaling thread only;
// cleared when the connection is released).
struct SctpLimit {
  std::atomic<double> max_message_size{-1.0};
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
};

// On the signaling thread: reads the transport's maximum message size, stores
// it in `limit` and returns it; -1 when it is not known.
double refresh_sctp_limit(SctpLimit& limit);

class ChannelBridge;
class PcObserverBridge;
class ScreencastVideoSource;
class ReceivedVideoWatch;
#ifdef PELM_TEST_HOOKS
// On the signaling thread: detaches the watch from the tracks it watches.
void stop_watching(ReceivedVideoWatch& watch);
#endif

}  // namespace pelm_native

struct pelm_factory {
  std::atomic<std::int32_t> refs{1};
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

struct pelm_pc {
  std::atomic<std::int32_t> refs{1};
  // Test builds only (null in the product; the member keeps one layout in
  // every build). Declared first so that it outlives the connection and its
  // tracks.
  std::shared_ptr<pelm_native::ReceivedVideoWatch> received_video;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::unique_ptr<pelm_native::PcObserverBridge> observer;
  pelm_factory* factory = nullptr;
  std::shared_ptr<pelm_native::SctpLimit> limit;
};

struct pelm_dc {
  std::atomic<std::int32_t> refs{1};
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  // Registered with the channel for the handle's whole life; it forwards to
  // the caller's current table, if any.
  std::unique_ptr<pelm_native::ChannelBridge> bridge;
  pelm_factory* factory = nullptr;
  std::shared_ptr<pelm_native::SctpLimit> limit;
};

struct pelm_video_source {
  rtc::scoped_refptr<pelm_native::ScreencastVideoSource> source;
  std::atomic<std::int32_t> refs{1};
  // The pictures pushed: a buffer comes back once the encoder and the
  // track's sinks let go of it, so a push allocates nothing (the pool
  // tells which buffers are still held). Beyond kPushBuffers held at once a
  // push allocates a buffer of its own.
  static constexpr std::size_t kPushBuffers = 8;
  std::mutex push_mutex;
  webrtc::VideoFrameBufferPool push_pool{false, kPushBuffers};
};

namespace pelm_native {

// Runs `fn` on the factory's signaling thread and waits for it (inline when
// already there). An exception inside ends the process rather than unwinding
// through the library.
template <class F>
auto on_signaling(pelm_factory* factory, const char* where, F&& fn) -> decltype(fn()) {
  return factory->signaling->BlockingCall(
      [&]() -> decltype(fn()) { return guarded(where, std::forward<F>(fn)); });
}

// Makes a channel handle (count 1, a new factory reference) and registers its
// bridge. Signaling thread only.
pelm_dc* make_channel_handle(pelm_factory* factory,
                             rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                             std::shared_ptr<SctpLimit> limit);

// The media engine for a nonzero codec mode (null voice engine, video engine
// over the mode's codec factories).
std::unique_ptr<cricket::MediaEngineInterface> make_media_engine(std::int32_t codec_mode);

// Forwards the peer-connection notifications to a copied callback table.
class PcObserverBridge : public webrtc::PeerConnectionObserver {
 public:
  PcObserverBridge(const pelm_pc_callbacks& callbacks, pelm_factory* factory,
                   std::shared_ptr<SctpLimit> limit)
      : callbacks_(callbacks), factory_(factory), limit_(std::move(limit)) {}
  ~PcObserverBridge() override;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnRenegotiationNeeded() override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;

 private:
  pelm_pc_callbacks callbacks_;
  pelm_factory* factory_;
  std::shared_ptr<SctpLimit> limit_;
};

// The library's observer of one channel handle. Deliveries and table changes
// all happen on the signaling thread, so the table needs no lock.
class ChannelBridge : public webrtc::DataChannelObserver {
 public:
  ChannelBridge(webrtc::DataChannelInterface* channel, std::shared_ptr<SctpLimit> limit)
      : channel_(channel), limit_(std::move(limit)) {}
  ~ChannelBridge() override { release_table(); }

  // Installs a copy of `callbacks`; the previous table's on_release runs
  // first, so no message reaches the new table before the old one is done.
  void set_table(const pelm_dc_callbacks& callbacks);
  // Calls the current table's on_release and forgets it.
  void release_table();

  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;

 private:
  webrtc::DataChannelInterface* channel_;
  std::shared_ptr<SctpLimit> limit_;
  std::optional<pelm_dc_callbacks> table_;
};

// A screencast source into which the agent pushes I420 frames.
class ScreencastVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  ScreencastVideoSource() : rtc::AdaptedVideoTrackSource(/*required_alignment=*/1) {}

  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return absl::nullopt; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool GetStats(Stats* stats) override;

  // Frames larger than width x height are scaled down to fit, keeping their
  // aspect ratio; 0 x 0 takes them as they come.
  void set_size_limit(int width, int height);
  void push(const webrtc::VideoFrame& frame);

 private:
  std::atomic<int> limit_width_{0};
  std::atomic<int> limit_height_{0};
  std::atomic<int> last_width_{0};
  std::atomic<int> last_height_{0};
};

struct FitSize {
  int width;
  int height;
};
// The largest even size with the frame's aspect ratio (rounded down) that fits
// within max_width x max_height; the frame's own size when it already fits
// or when there is no limit (either maximum 0 or less).
FitSize fit_within(int width, int height, int max_width, int max_height);

webrtc::SdpType sdp_type_from_number(std::int32_t number);
std::int32_t sdp_type_number(webrtc::SdpType type);

}  // namespace pelm_native
