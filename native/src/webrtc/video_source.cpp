// The screencast video source, its frame push, and the send-only video track
// over it.
#include <string>

#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_rotation.h"
#include "native/src/webrtc/internal.hpp"

namespace pelm_native {

bool ScreencastVideoSource::GetStats(Stats* stats) {
  const int width = last_width_.load(std::memory_order_acquire);
  const int height = last_height_.load(std::memory_order_acquire);
  if (width <= 0 || height <= 0) return false;
  stats->input_width = width;
  stats->input_height = height;
  return true;
}

void ScreencastVideoSource::push(const webrtc::VideoFrame& frame) {
  last_width_.store(frame.width(), std::memory_order_release);
  last_height_.store(frame.height(), std::memory_order_release);
  OnFrame(frame);
}

}  // namespace pelm_native

using pelm_native::guarded;
using pelm_native::on_signaling;

extern "C" {

pelm_video_source* pelm_video_source_create(void) {
  return guarded("pelm_video_source_create", [] {
    auto* handle = new pelm_video_source();
    handle->source = rtc::make_ref_counted<pelm_native::ScreencastVideoSource>();
    return handle;
  });
}

pelm_video_source* pelm_video_source_addref(pelm_video_source* source) {
  if (source != nullptr) source->refs.fetch_add(1, std::memory_order_relaxed);
  return source;
}

void pelm_video_source_release(pelm_video_source* source) {
  if (source == nullptr) return;
  if (source->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  guarded("pelm_video_source_release", [&] { delete source; });
}

int32_t pelm_video_source_push_i420(pelm_video_source* source, const uint8_t* y, int32_t stride_y,
                                    const uint8_t* u, int32_t stride_u, const uint8_t* v,
                                    int32_t stride_v, int32_t width, int32_t height,
                                    int64_t timestamp_us) {
  return guarded("pelm_video_source_push_i420", [&]() -> int32_t {
    if (source == nullptr || !source->source || y == nullptr || u == nullptr || v == nullptr ||
        width <= 0 || height <= 0) {
      return 1;
    }
    rtc::scoped_refptr<webrtc::I420Buffer> buffer =
        webrtc::I420Buffer::Copy(width, height, y, stride_y, u, stride_u, v, stride_v);
    if (!buffer) return 2;
    const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                         .set_video_frame_buffer(buffer)
                                         .set_timestamp_us(timestamp_us)
                                         .set_rotation(webrtc::kVideoRotation_0)
                                         .build();
    source->source->push(frame);
    return 0;
  });
}

int32_t pelm_pc_add_video_track(pelm_pc* pc, pelm_video_source* source, const char* track_id,
                                const char* stream_id, int32_t max_width, int32_t max_height,
                                char** error) {
  return guarded("pelm_pc_add_video_track", [&]() -> int32_t {
    if (pc == nullptr || !pc->pc) {
      pelm_native::set_error(error, "peer connection handle invalid");
      return 1;
    }
    if (source == nullptr || !source->source) {
      pelm_native::set_error(error, "video source handle invalid");
      return 1;
    }
    pelm_factory* factory = pc->factory;
    if (factory == nullptr || !factory->signaling || !factory->factory) {
      pelm_native::set_error(error, "factory not initialized");
      return 1;
    }
    std::string failure;
    const int32_t code = on_signaling(factory, "pelm_pc_add_video_track", [&]() -> int32_t {
      rtc::scoped_refptr<webrtc::VideoTrackInterface> track = factory->factory->CreateVideoTrack(
          track_id != nullptr ? track_id : "pelm-video", source->source.get());
      if (!track) {
        failure = "CreateVideoTrack returned null";
        return 2;
      }
      track->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
      webrtc::RtpTransceiverInit init;
      init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
      if (stream_id != nullptr) init.stream_ids.push_back(stream_id);
      if (max_width > 0 && max_height > 0) {
        webrtc::RtpEncodingParameters encoding;
        encoding.requested_resolution = webrtc::Resolution{max_width, max_height};
        init.send_encodings.push_back(encoding);
      }
      auto result = pc->pc->AddTransceiver(track, init);
      if (!result.ok()) {
        failure = std::string("AddTransceiver: ") + result.error().message();
        return 2;
      }
      return 0;
    });
    if (code != 0) pelm_native::set_error(error, failure);
    return code;
  });
}

}  // extern "C"
