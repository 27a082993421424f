// The WebRTC-track AV1 encoder and decoder against the library's codec
// interfaces: what the video engine asks of them, and pictures that survive
// the round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "native/src/webrtc/av1_codec.hpp"
#include "native/src/webrtc/internal.hpp"

namespace {

const webrtc::VideoEncoder::Capabilities kCapabilities(false);
const webrtc::VideoEncoder::Settings kSettings(kCapabilities, 2, 1200);

webrtc::VideoCodec av1_codec(int width, int height) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecAV1;
  codec.width = static_cast<std::uint16_t>(width);
  codec.height = static_cast<std::uint16_t>(height);
  codec.startBitrate = 1500;
  codec.maxBitrate = 4000;
  codec.minBitrate = 100;
  codec.maxFramerate = 30;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  return codec;
}

// A desktop-like picture: a bright window with dark lines of "text" that move
// down by `shift` rows, on a mid-grey background.
rtc::scoped_refptr<webrtc::I420Buffer> desktop(int width, int height, int shift) {
  rtc::scoped_refptr<webrtc::I420Buffer> b = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool window = x > width / 8 && x < width * 7 / 8 && y > height / 8;
      const bool text = window && ((y + shift) % 16 < 3) && (x / 7) % 5 != 0;
      b->MutableDataY()[y * b->StrideY() + x] = static_cast<std::uint8_t>(!window ? 110
                                                                          : text  ? 30
                                                                                  : 235);
    }
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      b->MutableDataU()[y * b->StrideU() + x] =
          static_cast<std::uint8_t>(x < width / 4 ? 100 : 150);
      b->MutableDataV()[y * b->StrideV() + x] = 128;
    }
  }
  return b;
}

webrtc::VideoFrame frame_of(rtc::scoped_refptr<webrtc::I420Buffer> buffer, int index) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(static_cast<std::uint32_t>(index * 3000))
      .set_timestamp_us(1'000'000 + std::int64_t{index} * 33'333)
      .build();
}

double luma_psnr(const webrtc::I420BufferInterface& a, const webrtc::I420BufferInterface& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const double d = double(a.DataY()[y * a.StrideY() + x]) - b.DataY()[y * b.StrideY() + x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(a.width()) * a.height());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Encoded {
  std::vector<std::uint8_t> bytes;
  webrtc::EncodedImage image;
  bool key = false;
  bool has_frame_info = false;
  bool has_structure = false;
  webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
};

class Collector : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override {
    Encoded e;
    e.bytes.assign(image.data(), image.data() + image.size());
    e.image = image;
    e.key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    if (info != nullptr) {
      e.codec = info->codecType;
      e.has_frame_info = info->generic_frame_info.has_value();
      e.has_structure = info->template_structure.has_value();
    }
    frames.push_back(std::move(e));
    return Result(Result::OK, image.Timestamp());
  }
  void OnDroppedFrame(DropReason) override { ++dropped; }

  std::vector<Encoded> frames;
  int dropped = 0;
};

class Pictures : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<webrtc::VideoFrame> frames;
};

void set_rate(webrtc::VideoEncoder& encoder, std::uint32_t bps) {
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, bps);
  encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
}

std::unique_ptr<webrtc::VideoDecoder> open_decoder(Pictures& pictures) {
  auto decoder = pelm_native::create_av1_track_decoder();
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecAV1);
  settings.set_number_of_cores(2);
  EXPECT_TRUE(decoder->Configure(settings));
  decoder->RegisterDecodeCompleteCallback(&pictures);
  return decoder;
}

TEST(Av1TrackEncoder, KeyFramesComeFirstAndOnRequestAndEveryFrameDecodes) {
  auto encoder = pelm_native::create_av1_track_encoder();
  Collector collector;
  encoder->RegisterEncodeCompleteCallback(&collector);
  const webrtc::VideoCodec codec = av1_codec(640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  set_rate(*encoder, 1'500'000);

  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> inputs;
  const std::vector<webrtc::VideoFrameType> key{webrtc::VideoFrameType::kVideoFrameKey};
  const std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
  for (int i = 0; i < 20; ++i) {
    inputs.push_back(desktop(640, 360, i * 2));
    ASSERT_EQ(encoder->Encode(frame_of(inputs.back(), i), i == 12 ? &key : &delta),
              WEBRTC_VIDEO_CODEC_OK)
        << i;
  }
  ASSERT_EQ(collector.frames.size(), inputs.size()) << "no frame dropped at this rate";
  for (std::size_t i = 0; i < collector.frames.size(); ++i) {
    const Encoded& e = collector.frames[i];
    EXPECT_EQ(e.key, i == 0 || i == 12) << i;
    EXPECT_EQ(e.codec, webrtc::kVideoCodecAV1);
    EXPECT_TRUE(e.has_frame_info) << "the layer structure describes every frame";
    EXPECT_EQ(e.has_structure, e.key) << "and is sent with every key frame";
    EXPECT_EQ(e.image._encodedWidth, 640u);
    EXPECT_EQ(e.image._encodedHeight, 360u);
    EXPECT_EQ(e.image.Timestamp(), static_cast<std::uint32_t>(i * 3000));
    EXPECT_EQ(e.image.content_type_, webrtc::VideoContentType::SCREENSHARE);
  }

  Pictures pictures;
  auto decoder = open_decoder(pictures);
  for (std::size_t i = 0; i < collector.frames.size(); ++i) {
    ASSERT_EQ(decoder->Decode(collector.frames[i].image, false, 0), WEBRTC_VIDEO_CODEC_OK) << i;
    ASSERT_EQ(pictures.frames.size(), i + 1) << "one picture per frame, without delay";
    const auto out = pictures.frames.back().video_frame_buffer()->ToI420();
    ASSERT_EQ(out->width(), 640);
    ASSERT_EQ(out->height(), 360);
    EXPECT_EQ(pictures.frames.back().timestamp(), collector.frames[i].image.Timestamp());
    EXPECT_GE(luma_psnr(*inputs[i], *out), 30.0) << i;
  }
}

TEST(Av1TrackEncoder, NewFrameSizeStartsOverWithAKeyFrame) {
  auto encoder = pelm_native::create_av1_track_encoder();
  Collector collector;
  encoder->RegisterEncodeCompleteCallback(&collector);
  const webrtc::VideoCodec codec = av1_codec(640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  set_rate(*encoder, 1'000'000);
  ASSERT_EQ(encoder->Encode(frame_of(desktop(640, 360, 0), 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->Encode(frame_of(desktop(640, 360, 1), 1), nullptr), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->Encode(frame_of(desktop(320, 180, 2), 2), nullptr), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collector.frames.size(), 3u);
  EXPECT_FALSE(collector.frames[1].key);
  EXPECT_TRUE(collector.frames[2].key);
  EXPECT_TRUE(collector.frames[2].has_structure);
  EXPECT_EQ(collector.frames[2].image._encodedWidth, 320u);

  Pictures pictures;
  auto decoder = open_decoder(pictures);
  ASSERT_EQ(decoder->Decode(collector.frames[2].image, false, 0), WEBRTC_VIDEO_CODEC_OK)
      << "the new size decodes on its own";
  ASSERT_EQ(pictures.frames.size(), 1u);
  EXPECT_EQ(pictures.frames[0].width(), 320);
}

TEST(Av1TrackEncoder, RefusesWhatItCannotEncodeAndPausesAtZeroRate) {
  auto encoder = pelm_native::create_av1_track_encoder();
  Collector collector;
  const auto frame = frame_of(desktop(64, 64, 0), 0);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

  webrtc::VideoCodec vp8 = av1_codec(64, 64);
  vp8.codecType = webrtc::kVideoCodecVP8;
  webrtc::VideoCodec empty = av1_codec(0, 64);
  webrtc::VideoCodec layered = av1_codec(64, 64);
  layered.SetScalabilityMode(webrtc::ScalabilityMode::kL1T3);
  EXPECT_EQ(encoder->InitEncode(nullptr, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder->InitEncode(&vp8, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder->InitEncode(&empty, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder->InitEncode(&layered, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);

  webrtc::VideoCodec single = av1_codec(64, 64);
  single.SetScalabilityMode(webrtc::ScalabilityMode::kL1T1);
  ASSERT_EQ(encoder->InitEncode(&single, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED)
      << "no callback registered";
  encoder->RegisterEncodeCompleteCallback(&collector);
  set_rate(*encoder, 0);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  set_rate(*encoder, 300'000);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(collector.frames.size(), 1u);
  EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

  const webrtc::VideoEncoder::EncoderInfo info = encoder->GetEncoderInfo();
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value()) << "screen content is never scaled";
}

TEST(Av1TrackDecoder, DamagedDataFailsWithoutAPicture) {
  Pictures pictures;
  auto decoder = open_decoder(pictures);
  const std::vector<std::uint8_t> garbage = {0x12, 0x00, 0x0a, 0x0b, 0xff, 0xff, 0xff,
                                             0xff, 0x01, 0x02, 0x03, 0x04, 0x05};
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(garbage.data(), garbage.size()));
  EXPECT_NE(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(pictures.frames.empty());
  webrtc::EncodedImage nothing;
  EXPECT_EQ(decoder->Decode(nothing, false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);

  auto unconfigured = pelm_native::create_av1_track_decoder();
  EXPECT_EQ(unconfigured->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST(VideoSourceLimit, FramesFitTheLimitWithTheirOwnShape) {
  struct Row {
    int w, h, max_w, max_h, want_w, want_h;
  };
  const Row rows[] = {
      {2560, 1440, 1920, 1080, 1920, 1080},  // same shape: the limit exactly
      {1600, 1200, 1280, 720, 960, 720},     // 4:3 under 16:9: the height decides
      {3440, 1440, 1920, 1080, 1920, 802},   // ultra-wide: the width decides, even rows
      {1080, 1920, 1920, 1080, 606, 1080},   // portrait
      {1280, 720, 1920, 1080, 1280, 720},    // already fits: untouched
      {1281, 721, 1920, 1080, 1281, 721},    // odd sizes that fit are not changed
      {4000, 2, 1920, 1080, 1920, 2},        // never below 2 x 2
      {2560, 1440, 0, 1080, 2560, 1440},     // no limit unless both are positive
      {2560, 1440, 1920, -1, 2560, 1440},
  };
  for (const Row& r : rows) {
    const pelm_native::FitSize fit = pelm_native::fit_within(r.w, r.h, r.max_w, r.max_h);
    EXPECT_EQ(fit.width, r.want_w) << r.w << "x" << r.h << " in " << r.max_w << "x" << r.max_h;
    EXPECT_EQ(fit.height, r.want_h) << r.w << "x" << r.h << " in " << r.max_w << "x" << r.max_h;
  }
}

}  // namespace
