// The screen's picture kept between frames: the changed-block map, the
// conversion of changed blocks only, and what a decoder shows after frames
// that changed in places, after an unchanged frame and after a key frame.
#include "pelm-media/src/encode/screen_picture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "native/src/capture/pelm_capture.h"
#include "pelm-media/tests/support/av1_decoder.hpp"
#include "pelm-media/tests/support/screen_frames.hpp"

namespace pelm_media::encode {
namespace {

using pelm_test::media::I420Frame;
using pelm_test::media::plane_psnr;

TEST(BlockMap, RectanglesMarkTheBlocksTheyTouchClippedToThePicture) {
  struct Case {
    std::int64_t x, y, w, h;
    std::vector<BlockMap::Run> runs;  // on a 50x40 picture: 4x3 blocks
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 1, {{0, 0, 16, 16}}},
      {15, 15, 2, 2, {{0, 0, 32, 16}, {0, 16, 32, 16}}},
      {40, 30, 100, 100, {{32, 16, 18, 16}, {32, 32, 18, 8}}},  // the partial edge blocks
      {-5, -5, 10, 10, {{0, 0, 16, 16}}},
      {0, 0, 0, 10, {}},
      {60, 0, 5, 5, {}},
      {0, 0, 50, 40, {{0, 0, 50, 16}, {0, 16, 50, 16}, {0, 32, 50, 8}}},
  };
  for (const auto& c : cases) {
    BlockMap map(50, 40);
    EXPECT_EQ(map.cols(), 4u);
    EXPECT_EQ(map.rows(), 3u);
    map.mark(c.x, c.y, c.w, c.h);
    EXPECT_EQ(map.runs(), c.runs) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }

  BlockMap a(50, 40), b(50, 40);
  a.mark(0, 0, 1, 1);
  b.mark(20, 20, 1, 1);
  b.mark(0, 0, 1, 1);
  a.merge(b);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_FALSE(a.all());
  a.merge(BlockMap(60, 40));
  EXPECT_TRUE(a.all()) << "changes of a picture of another size cover everything";
}

// A BGRA desktop: a gradient with glyph-like marks, and a glyph to type.
struct Desktop {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bgra;
  std::mt19937 rng{5};

  Desktop(std::uint32_t w, std::uint32_t h) : width(w), height(h), bgra(std::size_t{w} * h * 4) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
        const bool mark = (y % 20) < 12 && (x % 8) < 5 && (rng() % 4) == 0;
        p[0] = mark ? 40 : static_cast<std::uint8_t>(180 + x * 60 / w);
        p[1] = mark ? 30 : static_cast<std::uint8_t>(200 + y * 40 / h);
        p[2] = mark ? 20 : 230;
        p[3] = 255;
      }
    }
  }
  int stride() const { return static_cast<int>(width) * 4; }
  // Paints a cell in a colour of its own; returns what it touched.
  void glyph(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, BlockMap& map) {
    const std::uint8_t b = rng() % 256, g = rng() % 256, r = rng() % 256;
    for (std::uint32_t j = y; j < std::min(y + h, height); ++j) {
      for (std::uint32_t i = x; i < std::min(x + w, width); ++i) {
        std::uint8_t* p = &bgra[(std::size_t{j} * width + i) * 4];
        const bool ink = ((i - x) + (j - y)) % 3 != 0;
        p[0] = ink ? b : 250;
        p[1] = ink ? g : 250;
        p[2] = ink ? r : 250;
      }
    }
    map.mark(x, y, w, h);
  }
  // The whole picture converted at once.
  I420Frame i420() const {
    I420Frame f;
    f.width = width;
    f.height = height;
    f.y.resize(std::size_t{width} * height);
    f.u.resize(std::size_t{f.chroma_width()} * f.chroma_height());
    f.v.resize(f.u.size());
    EXPECT_EQ(pelm_bgra_to_i420(bgra.data(), stride(), f.y.data(), static_cast<int>(width),
                                f.u.data(), static_cast<int>(f.chroma_width()), f.v.data(),
                                static_cast<int>(f.chroma_width()), static_cast<int>(width),
                                static_cast<int>(height)),
              0);
    return f;
  }
};

double psnr_y(const I420Frame& a, const I420Frame& b) {
  return plane_psnr(a.y.data(), int(a.width), b.y.data(), int(b.width), a.width, a.height);
}
double psnr_uv(const I420Frame& a, const I420Frame& b) {
  return std::min(plane_psnr(a.u.data(), int(a.chroma_width()), b.u.data(), int(b.chroma_width()),
                             a.chroma_width(), a.chroma_height()),
                  plane_psnr(a.v.data(), int(a.chroma_width()), b.v.data(), int(b.chroma_width()),
                             a.chroma_width(), a.chroma_height()));
}

// A desktop coded frame by frame and decoded again, as the operator sees it.
struct CodedScreen {
  CodedScreen(std::uint32_t w, std::uint32_t h, std::uint32_t bps, long cpus,
              std::uint64_t start_us)
      : desk(w, h), encoder(bps), capture_us(start_us) {
    encoder.set_cpu_count_for_tests(cpus);
  }
  // Codes the desktop as `changed` says it changed and decodes the frame; the
  // next frame is captured 33 ms later.
  void step(const BlockMap& changed) {
    auto frame = picture.encode(encoder, desk.bgra.data(), desk.stride(), desk.width, desk.height,
                                changed, capture_us);
    capture_us += 33'333;
    ASSERT_TRUE(frame.has_value());
    bytes = frame->data.size();
    auto pictures = decoder.decode(frame->data);
    ASSERT_TRUE(pictures.has_value() && pictures->size() == 1u);
    shown = pictures->back();
  }

  Desktop desk;
  Av1Encoder encoder;
  ScreenPicture picture{&pelm_bgra_to_i420};
  pelm_test::media::Av1Decoder decoder;
  std::uint64_t capture_us;
  I420Frame shown;
  std::size_t bytes = 0;
};

TEST(ScreenPicture, ConvertingOnlyChangedBlocksGivesTheWholeConversion) {
  // Odd sizes: the last column and row of chroma come from single pixels.
  Desktop desk(203, 117);
  Av1Encoder encoder(2'000'000);
  encoder.set_cpu_count_for_tests(1);
  ScreenPicture picture(&pelm_bgra_to_i420);
  BlockMap none(desk.width, desk.height);
  ASSERT_TRUE(picture.encode(encoder, desk.bgra.data(), desk.stride(), desk.width, desk.height,
                             none, 1'000'000));
  EXPECT_EQ(picture.converted_pixels(), 203u * 117u) << "the first frame is converted whole";

  std::uint64_t capture_us = 1'000'000;
  for (int i = 0; i < 12; ++i) {
    BlockMap changed(desk.width, desk.height);
    desk.glyph(desk.rng() % 203, desk.rng() % 117, 1 + desk.rng() % 40, 1 + desk.rng() % 30,
               changed);
    if (i % 4 == 3) desk.glyph(190, 100, 13, 17, changed);  // the bottom right corner
    ASSERT_TRUE(picture.encode(encoder, desk.bgra.data(), desk.stride(), desk.width, desk.height,
                               changed, capture_us += 33'333));
    EXPECT_LE(picture.converted_pixels(), changed.count() * 256);
    const I420Frame whole = desk.i420();
    ASSERT_EQ(picture.source_y(), whole.y) << "frame " << i;
    ASSERT_EQ(picture.source_u(), whole.u) << "frame " << i;
    ASSERT_EQ(picture.source_v(), whole.v) << "frame " << i;
  }
}

TEST(ScreenPicture, DecodedPictureFollowsChangesInPlacesAndKeyFramesCarryAll) {
  const std::uint32_t w = 640, h = 360;
  Desktop desk(w, h);
  Av1Encoder encoder(2'000'000);
  encoder.set_cpu_count_for_tests(8);  // the same tiles on every machine
  ScreenPicture picture(&pelm_bgra_to_i420);
  pelm_test::media::Av1Decoder decoder;
  std::uint64_t capture_us = 5'000'000;

  auto step = [&](const BlockMap& changed) -> std::pair<std::size_t, I420Frame> {
    auto frame =
        picture.encode(encoder, desk.bgra.data(), desk.stride(), w, h, changed, capture_us);
    capture_us += 125'000;
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    auto pictures = decoder.decode(frame->data);
    EXPECT_TRUE(pictures.has_value() && pictures->size() == 1u);
    if (!pictures || pictures->empty()) return {};
    return {frame->data.size(), pictures->back()};
  };

  BlockMap none(w, h);
  auto first = step(none);
  EXPECT_GE(psnr_y(first.second, desk.i420()), 30.0);
  // The key frame's picture is refined on the next frames; then nothing is left to code.
  for (int i = 0; i < ScreenPicture::kRefineFrames; ++i) step(none);
  EXPECT_FALSE(picture.refining()) << "no frame is asked for beyond the refining ones";
  const auto settled = step(none);
  EXPECT_EQ(picture.fed_blocks(), 0u) << "every block is left as the encoder has it";
  EXPECT_LT(settled.first, 120u) << "an unchanged frame costs what an empty one does";
  EXPECT_GE(psnr_y(settled.second, desk.i420()), 38.0);

  // Typing: a glyph a frame along a line, each frame coded as that change.
  std::size_t typing_bytes = 0;
  for (int i = 0; i < 24; ++i) {
    BlockMap changed(w, h);
    desk.glyph(40 + 9 * i, 200, 8, 14, changed);
    const auto [bytes, shown] = step(changed);
    typing_bytes += bytes;
    const I420Frame now = desk.i420();
    ASSERT_GE(psnr_y(shown, now), 36.0) << "frame " << i;
    ASSERT_GE(psnr_uv(shown, now), 36.0) << "frame " << i;
    // The glyph itself arrived, not only the picture around it.
    ASSERT_GE(plane_psnr(&shown.y[200 * w + 40 + 9 * i], int(w), &now.y[200 * w + 40 + 9 * i],
                         int(w), 8, 14),
              28.0)
        << "frame " << i;
  }
  EXPECT_LT(typing_bytes / 24, 2000u) << "a glyph costs a small part of the screen";

  // A key frame alone carries the whole picture: a decoder that starts there shows it.
  encoder.request_key_frame();
  const auto key =
      picture.encode(encoder, desk.bgra.data(), desk.stride(), w, h, none, capture_us += 125'000);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->key);
  pelm_test::media::Av1Decoder fresh;
  auto shown = fresh.decode(key->data);
  ASSERT_TRUE(shown.has_value() && shown->size() == 1u);
  EXPECT_GE(psnr_y(shown->back(), desk.i420()), 30.0);
  EXPECT_GE(psnr_uv(shown->back(), desk.i420()), 30.0);
}

// Changes in wide stretches and at the edges of a picture whose size is no
// multiple of the block: what the decoder shows follows the screen there too
// (the blocks of a stretch are fed, and later left as the encoder has them,
// a stretch of a block row at a time).
TEST(ScreenPicture, StretchesOfChangedBlocksAtTheEdgesArriveWhole) {
  const std::uint32_t w = 203, h = 117;
  CodedScreen screen(w, h, 2'000'000, 1, 1'000'000);
  Desktop& desk = screen.desk;
  BlockMap none(w, h);
  screen.step(none);
  const struct {
    std::uint32_t x, y, width, height;
  } changes[] = {
      {0, 0, w, 20},       // a whole row of blocks, the right edge's partial block too
      {150, 100, 53, 17},  // the bottom right corner, both partial
      {0, 48, 60, 30},     // the left edge, three blocks wide
      {20, 0, 170, h},     // most of the picture, top to bottom
  };
  for (const auto& c : changes) {
    BlockMap changed(w, h);
    desk.glyph(c.x, c.y, c.width, c.height, changed);
    screen.step(changed);
    for (int i = 0; i < ScreenPicture::kRefineFrames && screen.picture.refining(); ++i) {
      screen.step(none);
    }
    // One block left stale would cost the whole picture below 28 dB.
    ASSERT_GE(psnr_y(screen.shown, desk.i420()), 34.0) << c.x << "," << c.y;
    ASSERT_GE(psnr_uv(screen.shown, desk.i420()), 34.0) << c.x << "," << c.y;
  }
}

TEST(ScreenPicture, ANewSizeIsConvertedAndFedWhole) {
  Desktop small(320, 180), large(480, 270);
  Av1Encoder encoder(2'000'000);
  encoder.set_cpu_count_for_tests(1);
  ScreenPicture picture(&pelm_bgra_to_i420);
  pelm_test::media::Av1Decoder decoder;
  BlockMap none(320, 180);
  ASSERT_TRUE(
      picture.encode(encoder, small.bgra.data(), small.stride(), 320, 180, none, 1'000'000));
  // The change map still has the old size: the new picture is taken whole.
  auto frame =
      picture.encode(encoder, large.bgra.data(), large.stride(), 480, 270, none, 1'100'000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->key);
  EXPECT_EQ(picture.converted_pixels(), 480u * 270u);
  auto shown = decoder.decode(frame->data);
  ASSERT_TRUE(shown.has_value() && shown->size() == 1u);
  EXPECT_GE(psnr_y(shown->back(), large.i420()), 30.0);
}

}  // namespace

// A change that the frames after it leave coarse (a low rate, and more
// changes elsewhere keeping frames coming) is refined by the refreshes of
// the unchanged screen, as a whole-frame refresh would refine it; once it is
// close, a refresh costs nothing again.
TEST(ScreenPicture, RefreshesRefineWhatTheFramesOfAChangeLeftCoarse) {
  const std::uint32_t w = 640, h = 360;
  CodedScreen screen(w, h, 250'000, 8, 5'000'000);
  Desktop& desk = screen.desk;
  const ScreenPicture& picture = screen.picture;
  const I420Frame& shown = screen.shown;
  const std::size_t& bytes = screen.bytes;
  auto step = [&](const BlockMap& changed) { screen.step(changed); };
  BlockMap none(w, h);
  step(none);
  for (int i = 0; i <= ScreenPicture::kRefineFrames; ++i) step(none);

  // A whole area of glyphs at once, then one glyph a frame elsewhere for
  // longer than a change is refined.
  BlockMap area(w, h);
  for (std::uint32_t y = 0; y < 160; y += 16) {
    for (std::uint32_t x = 0; x < 320; x += 9) desk.glyph(x, y, 8, 14, area);
  }
  step(area);
  EXPECT_TRUE(picture.refining()) << "the area's coarse picture asks for more frames";
  for (int i = 0; i < 2 * ScreenPicture::kRefineFrames; ++i) {
    BlockMap changed(w, h);
    desk.glyph(400 + 9 * (i % 20), 300, 8, 14, changed);
    step(changed);
  }
  const I420Frame now = desk.i420();
  auto area_psnr = [&] {
    return plane_psnr(shown.y.data(), int(w), now.y.data(), int(w), 320, 160);
  };
  const double before = area_psnr();

  step(none);
  EXPECT_GT(picture.fed_blocks(), 0u) << "a refresh feeds the coarse blocks again";
  // At this low rate it takes a few dozen refreshes (a couple of minutes
  // of a still screen) to come close.
  std::size_t most = 0;
  for (int i = 0; i < 100 && picture.fed_blocks() != 0; ++i) {
    step(none);
    most = std::max(most, bytes);
  }
  EXPECT_GE(area_psnr(), before + 5.0) << "refreshes refined the area (from " << before << " dB)";
  EXPECT_LT(most, 16'000u) << "a refresh costs a part of the area, not the screen";
  step(none);
  EXPECT_EQ(picture.fed_blocks(), 0u) << "once close, a refresh feeds nothing";
  EXPECT_FALSE(picture.refining()) << "and asks for no frame after it";
  EXPECT_LT(bytes, 120u);
}

}  // namespace pelm_media::encode
