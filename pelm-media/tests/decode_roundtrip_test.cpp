// The whole send path against a real decoder: synthetic screen frames are
// encoded, cut into A1DC messages, shuffled as an unordered channel may
// deliver them, reassembled by a receiver written from the wire formats,
// and decoded with dav1d. Every decoded frame must match its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pelm-core/src/a1dc/packetizer.hpp"
#include "pelm-core/tests/support/a1dc_receiver.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
#include "pelm-media/tests/support/av1_decoder.hpp"
#include "pelm-media/tests/support/screen_frames.hpp"

namespace {

using pelm_core::a1dc::packetizer::Packetizer;
using pelm_media::encode::Av1Encoder;
using pelm_test::media::Av1Decoder;
using pelm_test::media::I420Frame;
using pelm_test::media::SceneKind;
using pelm_test::media::ScreenScene;

// Screen content at these settings and a generous bitrate (6 Mbit/s at
// 1280x720 and 854x480) decodes at 30 dB or better in luma and chroma on
// every frame, the first (key) frame and the first scrolled frames included
// (measured: 32 dB and up; the still desktop reaches 60 dB).
constexpr double kMinPsnrDb = 30.0;

struct RoundTripCase {
  std::size_t max_message_size;
  std::uint32_t width, height;
};

class DecodeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(DecodeRoundTrip, DecodedFramesMatchTheInput) {
  const auto param = GetParam();
  const std::uint32_t w = param.width, h = param.height;
  Av1Encoder encoder(6'000'000);
  encoder.set_cpu_count_for_tests(8);  // the same tiles on every machine
  Packetizer packetizer(param.max_message_size);
  Av1Decoder decoder;
  pelm_test::a1dc::FrameAssembler assembler;
  std::mt19937 rng(99);

  ScreenScene scroll(SceneKind::ScrollingText, w, h);
  std::uint64_t capture_us = 7'000'000;
  std::uint16_t expected_sequence = 0;
  double worst_y = 99, worst_uv = 99;
  int decoded = 0;
  std::size_t max_packets = 0;

  for (int i = 0; i < 40; ++i, capture_us += 33'333) {
    // Ten frames of a still desktop, then scrolling text in a window.
    const I420Frame& input = scroll.frame(std::max(0, i - 9));
    ASSERT_TRUE(encoder.prepare_image(w, h).has_value());
    ASSERT_TRUE(encoder.ensure_configured(w, h).has_value());
    pelm_test::media::copy_into(input, encoder.planes());
    auto frame = encoder.encode_prepared_timed(w, h, capture_us);
    ASSERT_TRUE(frame.has_value()) << i << ": " << frame.error().to_string();
    EXPECT_EQ(frame->key, i == 0) << i;

    auto packets = packetizer.packetize(*frame);
    ASSERT_TRUE(packets.has_value()) << i << ": " << packets.error().to_string();
    max_packets = std::max(max_packets, packets->size());
    std::vector<std::vector<std::uint8_t>> messages;
    for (const auto& p : *packets) {
      EXPECT_LE(p.message.size(), param.max_message_size);
      EXPECT_EQ(p.sequence, expected_sequence++);
      messages.push_back(p.message);
    }
    std::shuffle(messages.begin(), messages.end(), rng);

    std::string why;
    auto unit = assembler.assemble(messages, &why);
    ASSERT_TRUE(unit) << i << ": " << why;
    const auto& hdr = assembler.header;
    EXPECT_EQ(hdr.frame_counter, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(hdr.width, w);
    EXPECT_EQ(hdr.height, h);
    EXPECT_EQ(hdr.capture_us, capture_us);
    EXPECT_EQ(hdr.timestamp, static_cast<std::uint32_t>(capture_us * 9 / 100));
    EXPECT_EQ(hdr.frame_size, frame->data.size());
    EXPECT_EQ((hdr.flags & 1) != 0, frame->key);

    // The receiver's OBUs are the encoder's, byte for byte, without the
    // temporal delimiter.
    ASSERT_GE(frame->data.size(), 2u);
    ASSERT_EQ(frame->data[0], 0x12);
    ASSERT_EQ(frame->data[1], 0x00);
    std::vector<std::uint8_t> sent(frame->data.begin() + 2, frame->data.end());
    EXPECT_EQ(*unit, sent) << i;

    // A temporal unit starts with a temporal delimiter, which the sender
    // leaves out.
    std::vector<std::uint8_t> tu = {0x12, 0x00};
    tu.insert(tu.end(), unit->begin(), unit->end());
    auto pictures = decoder.decode(tu);
    ASSERT_TRUE(pictures.has_value()) << i << ": " << pictures.error();
    ASSERT_EQ(pictures->size(), 1u) << i;
    const I420Frame& out = pictures->front();
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    const double py =
        pelm_test::media::plane_psnr(input.y.data(), int(w), out.y.data(), int(w), w, h);
    const int cw = int(input.chroma_width());
    const double pu = pelm_test::media::plane_psnr(input.u.data(), cw, out.u.data(), cw,
                                                   input.chroma_width(), input.chroma_height());
    const double pv = pelm_test::media::plane_psnr(input.v.data(), cw, out.v.data(), cw,
                                                   input.chroma_width(), input.chroma_height());
    EXPECT_GE(py, kMinPsnrDb) << "frame " << i;
    EXPECT_GE(std::min(pu, pv), kMinPsnrDb) << "frame " << i;
    worst_y = std::min(worst_y, py);
    worst_uv = std::min({worst_uv, pu, pv});
    ++decoded;
  }
  EXPECT_EQ(decoded, 40);
  if (param.max_message_size < 16384) {
    EXPECT_GT(max_packets, 1u);
  }
  std::printf("max message %zu: worst PSNR Y %.1f dB, U/V %.1f dB, up to %zu messages a frame\n",
              param.max_message_size, worst_y, worst_uv, max_packets);
}

INSTANTIATE_TEST_SUITE_P(MessageSizes, DecodeRoundTrip,
                         ::testing::Values(RoundTripCase{131072, 1280, 720},
                                           RoundTripCase{65536, 1280, 720},
                                           RoundTripCase{1200, 1280, 720},
                                           RoundTripCase{16384, 854, 480}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           return "max" + std::to_string(info.param.max_message_size) + "_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
