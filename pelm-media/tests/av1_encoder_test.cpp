#include "pelm-media/src/encode/av1_encoder.hpp"

#include <aom/aomcx.h>
#include <gtest/gtest.h>

#include "native/src/encode/aom_setup.h"
#include "pelm-media/tests/support/screen_frames.hpp"

namespace pelm_media::encode {
namespace {

using pelm_test::media::SceneKind;
using pelm_test::media::ScreenScene;

TEST(Av1Layout, ThreadsAndTilesTable) {
  struct Case {
    std::uint32_t w, h;
    long cpus;
    EncoderLayout expected;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 10, {8, 2, 1, 0}}, {1920, 1080, 9, {8, 2, 1, 0}},
      {1920, 1080, 8, {4, 1, 1, 2}},  {2560, 1440, 16, {8, 2, 1, 0}},
      {1920, 1079, 16, {4, 1, 1, 2}}, {640, 360, 5, {4, 1, 1, 2}},  // 230,400 pixels
      {640, 359, 5, {2, 1, 0, 2}},    {640, 360, 4, {2, 1, 0, 2}},
      {320, 180, 4, {2, 1, 0, 2}},  // 57,600 pixels
      {320, 179, 4, {1, 0, 0, 2}},    {320, 180, 2, {1, 0, 0, 2}},
      {3840, 2160, 1, {1, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_layout(std::uint64_t{c.w} * c.h, c.cpus), c.expected)
        << c.w << "x" << c.h << " on " << c.cpus;
  }
  EXPECT_GE(online_cpus(), 1);
}

TEST(Av1Rates, DefaultBitrateAndKbpsRounding) {
  EXPECT_EQ(default_bitrate_bps(1920 * 1080), 4'937'000u);
  EXPECT_EQ(default_bitrate_bps(640 * 360), 1'000'000u);
  EXPECT_EQ(default_bitrate_bps(7680 * 4320), 12'000'000u);
  EXPECT_EQ(kbps_for(500), 1u);
  EXPECT_EQ(kbps_for(1000), 1u);
  EXPECT_EQ(kbps_for(1499), 1u);
  EXPECT_EQ(kbps_for(1500), 2u);
  EXPECT_EQ(kbps_for(2'000'400), 2000u);
  EXPECT_EQ(kbps_for(0xFFFFFFFFu), 4'294'967u);
}

TEST(Av1Timing, NinetyKilohertzTimestampsAndDurations) {
  EXPECT_EQ(pts_90khz(1'000'000), 90'000);
  EXPECT_EQ(pts_90khz(33'333), 2999);
  EXPECT_EQ(pts_90khz(0xFFFFFFFFFFFFFFFFull),
            static_cast<std::int64_t>((static_cast<unsigned __int128>(~0ull) * 90000) / 1'000'000));
  EXPECT_EQ(frame_duration(true, 1'000'000, 1'033'333), 2999u);
  EXPECT_EQ(frame_duration(true, 1'000'000, 1'000'000), 1u);
  EXPECT_EQ(frame_duration(true, 1'000'000, 999'999), 1u);
  EXPECT_EQ(frame_duration(true, 1'000'000, 1'000'011), 1u);  // 0.99 ticks
  EXPECT_EQ(frame_duration(true, 1'000'000, 1'000'023), 2u);
  EXPECT_EQ(frame_duration(false, 0, 5'000'000), kFirstFrameDuration);
  EXPECT_EQ(kFirstFrameDuration, 3000u);
}

TEST(Av1Native, SetupFillsTheConfigurationAndChecksArguments) {
  aom_codec_ctx_t ctx{};
  EXPECT_EQ(pelm_aom_init_realtime_av1(&ctx, nullptr, nullptr), AOM_CODEC_INVALID_PARAM);
  aom_codec_enc_cfg_t* cfg = pelm_aom_cfg_alloc();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(pelm_aom_set_target_kbps(&ctx, nullptr, 100), 8);
  const pelm_aom_settings s{640, 360, 2, 1500, 9, 1, 0, 2};
  ASSERT_EQ(pelm_aom_init_realtime_av1(&ctx, &s, cfg), AOM_CODEC_OK);
  EXPECT_EQ(cfg->g_usage, static_cast<unsigned>(AOM_USAGE_REALTIME));
  EXPECT_EQ(cfg->g_w, 640u);
  EXPECT_EQ(cfg->g_h, 360u);
  EXPECT_EQ(cfg->g_threads, 2u);
  EXPECT_EQ(cfg->g_timebase.num, 1);
  EXPECT_EQ(cfg->g_timebase.den, 90000);
  EXPECT_EQ(cfg->g_lag_in_frames, 0u);
  EXPECT_EQ(cfg->rc_end_usage, AOM_CBR);
  EXPECT_EQ(cfg->rc_target_bitrate, 1500u);
  EXPECT_EQ(cfg->rc_buf_sz, 1000u);
  EXPECT_EQ(cfg->rc_buf_initial_sz, 600u);
  EXPECT_EQ(cfg->rc_buf_optimal_sz, 600u);
  EXPECT_EQ(cfg->kf_mode, AOM_KF_DISABLED);
  EXPECT_EQ(pelm_aom_set_target_kbps(&ctx, cfg, 900), AOM_CODEC_OK);
  EXPECT_EQ(cfg->rc_target_bitrate, 900u);
  aom_codec_destroy(&ctx);
  pelm_aom_cfg_free(cfg);
}

void encode_scene_frame(Av1Encoder& enc, ScreenScene& scene, int index, std::uint32_t w,
                        std::uint32_t h) {
  ASSERT_TRUE(enc.prepare_image(w, h).has_value());
  ASSERT_TRUE(enc.ensure_configured(w, h).has_value());
  pelm_test::media::copy_into(scene.frame(index), enc.planes());
}

TEST(Av1Encoder, KeyFramesAfterCreationAndSizeChangeReusingTheConfiguration) {
  Av1Encoder enc(600'000);
  EXPECT_TRUE(enc.force_key_frame());
  EXPECT_EQ(enc.frame_counter(), 1u);
  ScreenScene small(SceneKind::ScrollingText, 320, 180);
  std::uint64_t t = 5'000'000;
  std::vector<bool> keys;
  for (int i = 0; i < 3; ++i, t += 33'333) {
    encode_scene_frame(enc, small, i, 320, 180);
    auto f = enc.encode_prepared_timed(320, 180, t);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(f->frame_counter, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(f->capture_us, t);
    EXPECT_EQ(f->codec, Codec::Av1);
    EXPECT_EQ(f->width, 320u);
    keys.push_back(f->key);
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false}));
  const void* block = enc.config_block();
  ASSERT_NE(block, nullptr);

  enc.request_key_frame();
  encode_scene_frame(enc, small, 3, 320, 180);
  auto asked = enc.encode_prepared_timed(320, 180, t);
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(asked->key);
  EXPECT_FALSE(enc.force_key_frame());

  ScreenScene large(SceneKind::StillDesktop, 640, 360);
  encode_scene_frame(enc, large, 0, 640, 360);
  EXPECT_EQ(enc.config_block(), block);
  EXPECT_EQ(enc.width(), 640u);
  EXPECT_TRUE(enc.force_key_frame());
  auto resized = enc.encode_prepared_timed(640, 360, t + 33'333);
  ASSERT_TRUE(resized.has_value());
  EXPECT_TRUE(resized->key);
  EXPECT_EQ(resized->frame_counter, 5u);
  EXPECT_EQ(resized->width, 640u);
  EXPECT_EQ(resized->height, 360u);
}

TEST(Av1Encoder, BitrateRequestsBeforeAndAfterConfiguration) {
  Av1Encoder enc(0);
  enc.set_target_bitrate(500);
  EXPECT_EQ(enc.requested_bps(), 1000u);
  EXPECT_EQ(enc.current_kbps(), 0u);  // not configured: only stored
  ASSERT_TRUE(enc.ensure_configured(320, 180).has_value());
  EXPECT_EQ(enc.current_kbps(), 1u);

  Av1Encoder def(0);
  ASSERT_TRUE(def.ensure_configured(640, 360).has_value());
  EXPECT_EQ(def.current_kbps(), 1000u);  // the size-based default
  def.set_target_bitrate(2'000'400);
  EXPECT_EQ(def.current_kbps(), 2000u);
  def.set_target_bitrate(1'999'600);  // the same kbit/s: nothing to do
  EXPECT_EQ(def.current_kbps(), 2000u);
  EXPECT_EQ(def.requested_bps(), 1'999'600u);
  def.set_target_bitrate(500);
  EXPECT_EQ(def.current_kbps(), 1u);
}

TEST(Av1Encoder, ErrorsForBadDimensionsAndUnpreparedPictures) {
  Av1Encoder enc(1'000'000);
  auto bad = enc.encode_prepared_timed(0, 10, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid frame dimensions");
  auto unprepared = enc.encode_prepared_timed(64, 64, 1);
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_EQ(unprepared.error().kind(), EncodeError::Kind::Libaom);
  EXPECT_EQ(EncodeError::no_output().to_string(), "encoder produced no output for this frame");
  EXPECT_EQ(EncodeError::libaom("x").to_string(), "libaom error: x");
  // A size the encoder refuses (beyond AV1's 65536) fails the set-up with libaom's text.
  auto huge = enc.ensure_configured(70'000, 16);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().rfind("pelm_aom_init_realtime_av1: ", 0), 0u) << huge.error();
  EXPECT_FALSE(enc.configured());
}

}  // namespace
}  // namespace pelm_media::encode
