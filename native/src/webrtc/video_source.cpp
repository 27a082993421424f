// The screencast video source, its frame push, and the send-only video track
// over it.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/rtp_parameters.h"
#include "api/rtp_transceiver_interface.h"
#include "api/transport/bitrate_settings.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_rotation.h"
#include "libyuv/planar_functions.h"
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

void ScreencastVideoSource::set_size_limit(int width, int height) {
  limit_width_.store(width, std::memory_order_release);
  limit_height_.store(height, std::memory_order_release);
}

void ScreencastVideoSource::push(const webrtc::VideoFrame& frame) {
  last_width_.store(frame.width(), std::memory_order_release);
  last_height_.store(frame.height(), std::memory_order_release);
  const FitSize fit =
      fit_within(frame.width(), frame.height(), limit_width_.load(std::memory_order_acquire),
                 limit_height_.load(std::memory_order_acquire));
  if (fit.width == frame.width() && fit.height == frame.height()) {
    OnFrame(frame);
    return;
  }
  const rtc::scoped_refptr<webrtc::I420BufferInterface> picture =
      frame.video_frame_buffer()->ToI420();
  if (!picture) return;
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(fit.width, fit.height);
  scaled->ScaleFrom(*picture);
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(scaled)
              .set_timestamp_us(frame.timestamp_us())
              .set_rotation(frame.rotation())
              .build());
}

FitSize fit_within(int width, int height, int max_width, int max_height) {
  if (max_width <= 0 || max_height <= 0 || (width <= max_width && height <= max_height)) {
    return {width, height};
  }
  // The smaller of the two ratios, in integers: the side that meets its
  // limit first decides. Even sizes keep the chroma planes whole.
  int w = max_width;
  int h = static_cast<int>(static_cast<std::int64_t>(height) * max_width / width);
  if (h > max_height) {
    h = max_height;
    w = static_cast<int>(static_cast<std::int64_t>(width) * max_height / height);
  }
  w = std::max(2, w & ~1);
  h = std::max(2, h & ~1);
  return {w, h};
}

#ifdef PELM_TEST_HOOKS
// Counts the decoded frames of the watched tracks and measures the last one.
class ReceivedVideoWatch : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const rtc::scoped_refptr<webrtc::I420BufferInterface> picture =
        frame.video_frame_buffer()->ToI420();
    if (!picture) return;
    const int w = picture->width();
    const int h = picture->height();
    const int top_left = mean_luma(*picture, 0, 0, w / 2, h / 2);
    const int bottom_right = mean_luma(*picture, w - w / 2, h - h / 2, w, h);
    std::lock_guard lock(mu_);
    ++report_.frames;
    report_.width = w;
    report_.height = h;
    report_.luma_top_left = top_left;
    report_.luma_bottom_right = bottom_right;
  }

  pelm_test_video_report report() {
    std::lock_guard lock(mu_);
    return report_;
  }

  std::vector<rtc::scoped_refptr<webrtc::VideoTrackInterface>> tracks;

 private:
  static int mean_luma(const webrtc::I420BufferInterface& p, int x0, int y0, int x1, int y1) {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* row = p.DataY() + static_cast<std::ptrdiff_t>(y) * p.StrideY();
      for (int x = x0; x < x1; ++x) sum += row[x];
      count += static_cast<std::uint64_t>(x1 - x0);
    }
    return count == 0 ? -1 : static_cast<int>(sum / count);
  }

  std::mutex mu_;
  pelm_test_video_report report_{};
};

void stop_watching(ReceivedVideoWatch& watch) {
  for (const auto& track : watch.tracks) track->RemoveSink(&watch);
  watch.tracks.clear();
}
#endif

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
    rtc::scoped_refptr<webrtc::I420Buffer> buffer;
    {
      std::lock_guard lock(source->push_mutex);
      buffer = source->push_pool.CreateI420Buffer(width, height);
    }
    if (buffer) {
      libyuv::I420Copy(y, stride_y, u, stride_u, v, stride_v, buffer->MutableDataY(),
                       buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(),
                       buffer->MutableDataV(), buffer->StrideV(), width, height);
    } else {
      buffer = webrtc::I420Buffer::Copy(width, height, y, stride_y, u, stride_u, v, stride_v);
    }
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
      // The limit is applied by the source, which scales a larger screen to
      // fit. The library's own resolution limit would keep the limit's aspect
      // ratio and crop a screen of any other shape (a 4:3 screen under a
      // 16:9 limit lost its bottom quarter).
      source->source->set_size_limit(max_width > 0 && max_height > 0 ? max_width : 0,
                                     max_width > 0 && max_height > 0 ? max_height : 0);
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

int32_t pelm_pc_set_video_bitrate(pelm_pc* pc, int32_t min_bps, int32_t start_bps, int32_t max_bps,
                                  char** error) {
  return guarded("pelm_pc_set_video_bitrate", [&]() -> int32_t {
    if (pc == nullptr || !pc->pc || pc->factory == nullptr || !pc->factory->signaling) {
      pelm_native::set_error(error, "peer connection handle invalid");
      return 1;
    }
    if (min_bps <= 0 || start_bps < min_bps || max_bps < start_bps) {
      pelm_native::set_error(error, "bitrates must satisfy 0 < min <= start <= max");
      return 1;
    }
    std::string failure;
    const int32_t code = on_signaling(pc->factory, "pelm_pc_set_video_bitrate", [&]() -> int32_t {
      webrtc::BitrateSettings settings;
      settings.min_bitrate_bps = min_bps;
      settings.start_bitrate_bps = start_bps;
      settings.max_bitrate_bps = max_bps;
      if (const webrtc::RTCError e = pc->pc->SetBitrate(settings); !e.ok()) {
        failure = std::string("SetBitrate: ") + e.message();
        return 2;
      }
      for (const auto& sender : pc->pc->GetSenders()) {
        if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
        webrtc::RtpParameters parameters = sender->GetParameters();
        for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
          encoding.max_bitrate_bps = max_bps;
        }
        if (const webrtc::RTCError e = sender->SetParameters(parameters); !e.ok()) {
          failure = std::string("SetParameters: ") + e.message();
          return 2;
        }
      }
      return 0;
    });
    if (code != 0) pelm_native::set_error(error, failure);
    return code;
  });
}

#ifdef PELM_TEST_HOOKS
int32_t pelm_test_pc_watch_video(pelm_pc* pc) {
  return guarded("pelm_test_pc_watch_video", [&]() -> int32_t {
    if (pc == nullptr || !pc->pc || pc->factory == nullptr || !pc->factory->signaling) return 1;
    on_signaling(pc->factory, "pelm_test_pc_watch_video", [&] {
      if (!pc->received_video)
        pc->received_video = std::make_shared<pelm_native::ReceivedVideoWatch>();
      pelm_native::ReceivedVideoWatch& watch = *pc->received_video;
      for (const auto& receiver : pc->pc->GetReceivers()) {
        if (receiver->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
        rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
        if (!track) continue;
        rtc::scoped_refptr<webrtc::VideoTrackInterface> video(
            static_cast<webrtc::VideoTrackInterface*>(track.get()));
        if (std::find(watch.tracks.begin(), watch.tracks.end(), video) != watch.tracks.end()) {
          continue;
        }
        video->AddOrUpdateSink(&watch, rtc::VideoSinkWants());
        watch.tracks.push_back(video);
      }
    });
    return 0;
  });
}

int32_t pelm_test_pc_video_report(pelm_pc* pc, pelm_test_video_report* out) {
  return guarded("pelm_test_pc_video_report", [&]() -> int32_t {
    if (pc == nullptr || out == nullptr) return 1;
    *out = pc->received_video ? pc->received_video->report() : pelm_test_video_report{};
    return 0;
  });
}
#endif

}  // extern "C"
