// The media engine of a factory: no voice at all, and video over the codec
// factories of the factory's codec mode.
#include <algorithm>
#include <vector>

#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/av1_profile.h"
#include "api/video_codecs/scalability_mode.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media/base/media_constants.h"
#include "media/engine/webrtc_media_engine.h"
#include "media/engine/webrtc_video_engine.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/svc/scalability_mode_util.h"
#include "native/src/webrtc/av1_codec.hpp"
#include "native/src/webrtc/internal.hpp"

namespace pelm_native {
namespace {

// Offers no audio: a session negotiates no audio media (system audio travels
// in a data channel).
class NullVoiceEngine : public cricket::VoiceEngineInterface {
 public:
  void Init() override {}
  rtc::scoped_refptr<webrtc::AudioState> GetAudioState() const override { return nullptr; }
  cricket::VoiceMediaChannel* CreateMediaChannel(webrtc::Call*, const cricket::MediaConfig&,
                                                 const cricket::AudioOptions&,
                                                 const webrtc::CryptoOptions&) override {
    return nullptr;
  }
  const std::vector<cricket::AudioCodec>& send_codecs() const override { return codecs_; }
  const std::vector<cricket::AudioCodec>& recv_codecs() const override { return codecs_; }
  std::vector<webrtc::RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override {
    return {};
  }
  bool StartAecDump(webrtc::FileWrapper, int64_t) override { return false; }
  void StopAecDump() override {}

 private:
  std::vector<cricket::AudioCodec> codecs_;
};

// Name and every parameter equal (the scalability modes are not compared).
bool same_format(const webrtc::SdpVideoFormat& a, const webrtc::SdpVideoFormat& b) {
  return a.name == b.name && a.parameters == b.parameters;
}

bool listed(const std::vector<webrtc::SdpVideoFormat>& formats,
            const webrtc::SdpVideoFormat& format) {
  return std::any_of(formats.begin(), formats.end(),
                     [&](const webrtc::SdpVideoFormat& f) { return same_format(f, format); });
}

bool fuzzy_listed(const std::vector<webrtc::SdpVideoFormat>& formats,
                  const webrtc::SdpVideoFormat& format) {
  return std::any_of(formats.begin(), formats.end(),
                     [&](const webrtc::SdpVideoFormat& f) { return f.IsSameCodec(format); });
}

class H264EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    CodecSupport support;
    if (!listed(formats_, format)) return support;
    if (scalability_mode) {
      const absl::optional<webrtc::ScalabilityMode> mode =
          webrtc::ScalabilityModeFromString(*scalability_mode);
      if (!mode || !webrtc::H264Encoder::SupportsScalabilityMode(*mode)) return support;
    }
    support.is_supported = true;
    return support;
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!fuzzy_listed(formats_, format)) return nullptr;
    return webrtc::H264Encoder::Create(cricket::VideoCodec(format));
  }

 private:
  // Baseline, constrained baseline and main profile at level 3.1, each with
  // packetization mode 1 and then 0, with their scalability modes.
  std::vector<webrtc::SdpVideoFormat> formats_ = webrtc::SupportedH264Codecs(true);
};

// The agent only sends video: it offers no H.264 decoder and makes none.
// (The library's H.264 decoder is ffmpeg's: offering it would load libavcodec
// and every codec library it depends on into each session's agent.)
class H264DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {}; }

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }
};

webrtc::SdpVideoFormat av1_format(webrtc::AV1Profile profile) {
  return webrtc::SdpVideoFormat(
      cricket::kAv1CodecName,
      {{webrtc::kAV1FmtpProfile, std::string(webrtc::AV1ProfileToString(profile))}});
}

// AV1 profile 0, encoded by our own libaom encoder. It makes one layer, so
// L1T1 is the one scalability mode offered.
class Av1EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  Av1EncoderFactory() {
    webrtc::SdpVideoFormat format = av1_format(webrtc::AV1Profile::kProfile0);
    format.scalability_modes.push_back(webrtc::ScalabilityMode::kL1T1);
    formats_.push_back(std::move(format));
  }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    CodecSupport support;
    if (!listed(formats_, format)) return support;
    if (scalability_mode) {
      const absl::optional<webrtc::ScalabilityMode> mode =
          webrtc::ScalabilityModeFromString(*scalability_mode);
      const auto& modes = formats_.front().scalability_modes;
      if (!mode || std::find(modes.begin(), modes.end(), *mode) == modes.end()) return support;
    }
    support.is_supported = true;
    return support;
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!fuzzy_listed(formats_, format)) return nullptr;
    return create_av1_track_encoder();
  }

 private:
  std::vector<webrtc::SdpVideoFormat> formats_;
};

// AV1 profiles 0 and 1, decoded with dav1d (8-bit 4:2:0 pictures).
class Av1DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!fuzzy_listed(formats_, format)) return nullptr;
    return create_av1_track_decoder();
  }

 private:
  std::vector<webrtc::SdpVideoFormat> formats_ = {av1_format(webrtc::AV1Profile::kProfile0),
                                                  av1_format(webrtc::AV1Profile::kProfile1)};
};

}  // namespace

std::unique_ptr<cricket::MediaEngineInterface> make_media_engine(std::int32_t codec_mode) {
  std::unique_ptr<webrtc::VideoEncoderFactory> encoders;
  std::unique_ptr<webrtc::VideoDecoderFactory> decoders;
  if ((codec_mode & 3) == 1) {
    encoders = std::make_unique<H264EncoderFactory>();
    decoders = std::make_unique<H264DecoderFactory>();
  } else {
    encoders = std::make_unique<Av1EncoderFactory>();
    decoders = std::make_unique<Av1DecoderFactory>();
  }
  // The video engine keeps a reference to the trials; the composite engine
  // owns them and outlives it.
  auto trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
  auto video = std::make_unique<cricket::WebRtcVideoEngine>(std::move(encoders),
                                                            std::move(decoders), *trials);
  return std::make_unique<cricket::CompositeMediaEngine>(
      std::move(trials), std::make_unique<NullVoiceEngine>(), std::move(video));
}

}  // namespace pelm_native
