#include "native/src/webrtc/av1_codec.hpp"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/scalability_mode.h"
#include "libyuv/planar_functions.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/create_scalability_structure.h"
#include "modules/video_coding/svc/scalable_video_controller.h"
#include "native/src/encode/av1_encoder.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_native {
namespace {

constexpr std::string_view kLog = "native::webrtc";

using encode::Av1Encoder;
using encode::EncodeError;

class Av1TrackEncoder final : public webrtc::VideoEncoder {
 public:
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    (void)settings;
    Release();
    if (codec == nullptr || codec->codecType != webrtc::kVideoCodecAV1 || codec->width < 1 ||
        codec->height < 1) {
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    if (codec->numberOfSimulcastStreams > 1) {
      return WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED;
    }
    const absl::optional<webrtc::ScalabilityMode> mode = codec->GetScalabilityMode();
    if (mode && *mode != webrtc::ScalabilityMode::kL1T1) {
      PELM_WARN(kLog, "AV1 track encoder takes only one layer",
                {"scalability_mode", std::string(webrtc::ScalabilityModeToString(*mode))});
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    layers_ = webrtc::CreateScalabilityStructure(webrtc::ScalabilityMode::kL1T1);
    if (!layers_) return WEBRTC_VIDEO_CODEC_ERROR;

    screen_ = codec->mode == webrtc::VideoCodecMode::kScreensharing;
    // The start rate is in kbit/s; 0 lets the encoder choose from the size.
    encoder_ = std::make_unique<Av1Encoder>(codec->startBitrate * 1000u);
    const auto width = static_cast<std::uint32_t>(codec->width);
    const auto height = static_cast<std::uint32_t>(codec->height);
    // Set up for the negotiated size now, so a libaom refusal fails the
    // initialisation rather than every frame.
    auto prepared = encoder_->prepare_image(width, height);
    if (prepared) prepared = encoder_->ensure_configured(width, height);
    if (!prepared) {
      PELM_WARN(kLog, "AV1 track encoder initialisation failed",
                {"error", pelm_base::log::display(prepared.error())});
      encoder_.reset();
      layers_.reset();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    paused_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    encoder_.reset();
    layers_.reset();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frame_types) override {
    if (!encoder_ || !layers_ || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    // A zero target means the send side is paused; nothing is encoded.
    if (paused_) return WEBRTC_VIDEO_CODEC_NO_OUTPUT;

    if (frame_types != nullptr &&
        std::find(frame_types->begin(), frame_types->end(),
                  webrtc::VideoFrameType::kVideoFrameKey) != frame_types->end()) {
      encoder_->request_key_frame();
    }
    const rtc::scoped_refptr<webrtc::I420BufferInterface> picture =
        frame.video_frame_buffer()->ToI420();
    if (!picture) return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    const auto width = static_cast<std::uint32_t>(picture->width());
    const auto height = static_cast<std::uint32_t>(picture->height());

    // A new size (re)configures, which also starts with a key frame.
    auto ready = encoder_->prepare_image(width, height);
    if (ready) ready = encoder_->ensure_configured(width, height);
    if (!ready) {
      PELM_WARN(kLog, "AV1 track encoder could not take the frame size", {"width", width},
                {"height", height}, {"error", pelm_base::log::display(ready.error())});
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    const encode::I420Planes planes = encoder_->planes();
    libyuv::I420Copy(picture->DataY(), picture->StrideY(), picture->DataU(), picture->StrideU(),
                     picture->DataV(), picture->StrideV(), planes.y, planes.stride_y, planes.u,
                     planes.stride_u, planes.v, planes.stride_v, picture->width(),
                     picture->height());

    std::vector<webrtc::ScalableVideoController::LayerFrameConfig> configs =
        layers_->NextFrameConfig(encoder_->force_key_frame());
    const std::uint64_t capture_us =
        frame.timestamp_us() > 0 ? static_cast<std::uint64_t>(frame.timestamp_us()) : 0;
    auto encoded = encoder_->encode_prepared_timed(width, height, capture_us);
    if (!encoded) {
      if (encoded.error().kind() == EncodeError::Kind::NoOutput) {
        // The rate control dropped the frame; the encoder starts over with
        // a key frame.
        callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
        return WEBRTC_VIDEO_CODEC_OK;
      }
      PELM_WARN(kLog, "AV1 track encode failed (encoder reset)",
                {"error", pelm_base::log::display(encoded.error().to_string())});
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // The layer structure must agree with what the encoder made: a key frame
    // the structure did not plan for restarts it.
    if (encoded->key && (configs.empty() || !configs.front().IsKeyframe())) {
      configs = layers_->NextFrameConfig(true);
    }
    if (configs.empty()) return WEBRTC_VIDEO_CODEC_ERROR;

    webrtc::EncodedImage image;
    image.SetEncodedData(
        webrtc::EncodedImageBuffer::Create(encoded->data.data(), encoded->data.size()));
    image._frameType = encoded->key ? webrtc::VideoFrameType::kVideoFrameKey
                                    : webrtc::VideoFrameType::kVideoFrameDelta;
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    image._encodedWidth = width;
    image._encodedHeight = height;
    image.rotation_ = frame.rotation();
    image.content_type_ =
        screen_ ? webrtc::VideoContentType::SCREENSHARE : webrtc::VideoContentType::UNSPECIFIED;
    image.SetColorSpace(frame.color_space());

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecAV1;
    info.end_of_picture = true;
    info.generic_frame_info = layers_->OnEncodeDone(configs.front());
    if (encoded->key) info.template_structure = layers_->DependencyStructure();

    const webrtc::EncodedImageCallback::Result sent = callback_->OnEncodedImage(image, &info);
    if (sent.error != webrtc::EncodedImageCallback::Result::OK) return WEBRTC_VIDEO_CODEC_ERROR;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    const std::uint32_t bps = parameters.bitrate.get_sum_bps();
    paused_ = bps == 0;
    if (paused_ || !encoder_) return;
    encoder_->set_target_bitrate(bps);
    if (layers_) layers_->OnRatesUpdated(parameters.bitrate);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libaom";
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    // Screen content keeps its size: text stays legible at any bitrate, and
    // frames are dropped rather than scaled.
    info.scaling_settings = VideoEncoder::ScalingSettings::kOff;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    return info;
  }

 private:
  std::unique_ptr<Av1Encoder> encoder_;
  std::unique_ptr<webrtc::ScalableVideoController> layers_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool screen_ = false;
  bool paused_ = false;
};

// dav1d's own messages (damaged data, mostly) go to our log, not stderr.
void log_dav1d(void*, const char* format, va_list args) {
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n <= 0) return;
  std::string_view line(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  PELM_DEBUG(kLog, "dav1d", {"message", line});
}

class Av1TrackDecoder final : public webrtc::VideoDecoder {
 public:
  ~Av1TrackDecoder() override { Release(); }

  bool Configure(const Settings& settings) override {
    Release();
    Dav1dSettings s;
    dav1d_default_settings(&s);
    (void)settings;
    // One thread and no frame delay: each picture comes out as its data goes
    // in, so a decode call either hands on its picture or fails.
    s.n_threads = 1;
    s.max_frame_delay = 1;
    s.logger.cookie = nullptr;
    s.logger.callback = &log_dav1d;
    return dav1d_open(&context_, &s) == 0;
  }

  int32_t Decode(const webrtc::EncodedImage& input, bool missing_frames,
                 int64_t render_time_ms) override {
    (void)missing_frames;
    if (context_ == nullptr || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (input.data() == nullptr || input.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    Dav1dData data{};
    std::uint8_t* bytes = dav1d_data_create(&data, input.size());
    if (bytes == nullptr) return WEBRTC_VIDEO_CODEC_MEMORY;
    std::memcpy(bytes, input.data(), input.size());

    int32_t result = WEBRTC_VIDEO_CODEC_OK;
    while (data.sz > 0) {
      const int sent = dav1d_send_data(context_, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        result = WEBRTC_VIDEO_CODEC_ERROR;
        break;
      }
      // The decoder wants its pictures taken before it takes more data.
      const int drained = drain(input, render_time_ms);
      if (drained < 0) {
        result = WEBRTC_VIDEO_CODEC_ERROR;
        break;
      }
      if (sent == DAV1D_ERR(EAGAIN) && drained == 0) {
        result = WEBRTC_VIDEO_CODEC_ERROR;
        break;
      }
    }
    dav1d_data_unref(&data);
    return result;
  }

  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (context_ != nullptr) dav1d_close(&context_);
    context_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  DecoderInfo GetDecoderInfo() const override {
    DecoderInfo info;
    info.implementation_name = "dav1d";
    info.is_hardware_accelerated = false;
    return info;
  }

  const char* ImplementationName() const override { return "dav1d"; }

 private:
  // Hands on every picture that is ready: their number, or -1 on a picture
  // that cannot be shown (a format other than 8-bit 4:2:0) or a decode error.
  int drain(const webrtc::EncodedImage& input, int64_t render_time_ms) {
    int pictures = 0;
    for (;;) {
      Dav1dPicture picture{};
      const int got = dav1d_get_picture(context_, &picture);
      if (got == DAV1D_ERR(EAGAIN)) return pictures;
      if (got < 0) return -1;
      const bool shown = picture.p.layout == DAV1D_PIXEL_LAYOUT_I420 && picture.p.bpc == 8;
      if (shown) {
        const auto* y = static_cast<const std::uint8_t*>(picture.data[0]);
        const auto* u = static_cast<const std::uint8_t*>(picture.data[1]);
        const auto* v = static_cast<const std::uint8_t*>(picture.data[2]);
        const auto luma = static_cast<int>(picture.stride[0]);
        const auto chroma = static_cast<int>(picture.stride[1]);
        rtc::scoped_refptr<webrtc::I420Buffer> buffer =
            webrtc::I420Buffer::Copy(picture.p.w, picture.p.h, y, luma, u, chroma, v, chroma);
        webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                       .set_video_frame_buffer(buffer)
                                       .set_timestamp_rtp(input.Timestamp())
                                       .set_timestamp_ms(render_time_ms)
                                       .set_color_space(input.ColorSpace())
                                       .build();
        callback_->Decoded(frame, absl::nullopt, absl::nullopt);
      }
      dav1d_picture_unref(&picture);
      if (!shown) return -1;
      ++pictures;
    }
  }

  Dav1dContext* context_ = nullptr;
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> create_av1_track_encoder() {
  return std::make_unique<Av1TrackEncoder>();
}

std::unique_ptr<webrtc::VideoDecoder> create_av1_track_decoder() {
  return std::make_unique<Av1TrackDecoder>();
}

}  // namespace pelm_native
