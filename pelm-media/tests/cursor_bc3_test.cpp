// BC3 compression of cursor images: block layout, padding, colour and
// alpha, checked with a small BC3 decoder written from the format.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pelm-media/src/capture/capture.hpp"
#include "pelm-media/src/capture/native_bc3.h"

namespace {

using pelm_media::capture::compress_cursor_bc3;

struct Rgba {
  int r, g, b, a;
};

// Decodes one 16-byte BC3 block into 16 pixels.
std::array<Rgba, 16> decode_block(const std::uint8_t* blk) {
  std::array<int, 8> alpha{};
  alpha[0] = blk[0];
  alpha[1] = blk[1];
  if (alpha[0] > alpha[1]) {
    for (int i = 1; i < 7; ++i) alpha[i + 1] = ((7 - i) * alpha[0] + i * alpha[1]) / 7;
  } else {
    for (int i = 1; i < 5; ++i) alpha[i + 1] = ((5 - i) * alpha[0] + i * alpha[1]) / 5;
    alpha[6] = 0;
    alpha[7] = 255;
  }
  std::uint64_t abits = 0;
  for (int i = 0; i < 6; ++i) abits |= static_cast<std::uint64_t>(blk[2 + i]) << (8 * i);
  auto c565 = [](int v) {
    return Rgba{((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63, (v & 31) * 255 / 31, 0};
  };
  const int c0v = blk[8] | (blk[9] << 8);
  const int c1v = blk[10] | (blk[11] << 8);
  std::array<Rgba, 4> c{c565(c0v), c565(c1v), {}, {}};
  c[2] = Rgba{(2 * c[0].r + c[1].r) / 3, (2 * c[0].g + c[1].g) / 3, (2 * c[0].b + c[1].b) / 3, 0};
  c[3] = Rgba{(c[0].r + 2 * c[1].r) / 3, (c[0].g + 2 * c[1].g) / 3, (c[0].b + 2 * c[1].b) / 3, 0};
  const std::uint32_t cbits =
      blk[12] | (blk[13] << 8) | (blk[14] << 16) | (static_cast<std::uint32_t>(blk[15]) << 24);
  std::array<Rgba, 16> out{};
  for (int i = 0; i < 16; ++i) {
    Rgba p = c[(cbits >> (2 * i)) & 3];
    p.a = alpha[(abits >> (3 * i)) & 7];
    out[static_cast<std::size_t>(i)] = p;
  }
  return out;
}

TEST(CursorBc3, FiveByThreeGivesTwoBlocksPaddedWithTransparentBlack) {
  const int w = 5, h = 3;
  std::vector<std::uint8_t> bgra(w * h * 4);
  for (int i = 0; i < w * h; ++i) {
    bgra[i * 4 + 0] = 0x10;  // B
    bgra[i * 4 + 1] = 0x80;  // G
    bgra[i * 4 + 2] = 0xf0;  // R
    bgra[i * 4 + 3] = 0xff;  // A
  }
  const auto c = compress_cursor_bc3(bgra, w, h);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->blocks_x, 2u);
  EXPECT_EQ(c->blocks_y, 1u);
  ASSERT_EQ(c->blocks.size(), 32u);
  for (int b = 0; b < 2; ++b) {
    const auto px = decode_block(c->blocks.data() + 16 * b);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const Rgba& p = px[static_cast<std::size_t>(y * 4 + x)];
        const bool inside = (b * 4 + x) < w && y < h;
        if (inside) {
          EXPECT_EQ(p.a, 255);
          EXPECT_NEAR(p.r, 0xf0, 12) << "red comes from the BGRA pixel's third byte";
          EXPECT_NEAR(p.g, 0x80, 12);
          EXPECT_NEAR(p.b, 0x10, 12);
        } else {
          EXPECT_EQ(p.a, 0) << "block " << b << " pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST(CursorBc3, BadArgumentsAndShortBuffersAreRefused) {
  std::vector<std::uint8_t> px(4 * 4 * 4, 0xff);
  std::vector<std::uint8_t> out(16);
  std::uint32_t bx = 0, by = 0;
  EXPECT_EQ(pelm_bc3_compress_cursor(px.data(), 4, 4, out.data(), 16, &bx, &by), 0);
  EXPECT_EQ(bx, 1u);
  EXPECT_EQ(by, 1u);
  EXPECT_EQ(pelm_bc3_compress_cursor(px.data(), 4, 4, out.data(), 15, &bx, &by), 1);
  EXPECT_EQ(pelm_bc3_compress_cursor(nullptr, 4, 4, out.data(), 16, &bx, &by), 1);
  EXPECT_EQ(pelm_bc3_compress_cursor(px.data(), 0, 4, out.data(), 16, &bx, &by), 1);
  EXPECT_EQ(pelm_bc3_compress_cursor(px.data(), 4, -1, out.data(), 16, &bx, &by), 1);
  EXPECT_EQ(pelm_bc3_compress_cursor(px.data(), 4, 4, out.data(), 16, nullptr, &by), 1);
  // The media side checks the byte count before calling the compressor.
  EXPECT_FALSE(compress_cursor_bc3(std::span(px).first(4 * 4 * 4 - 1), 4, 4).has_value());
  EXPECT_FALSE(compress_cursor_bc3({}, 4, 4).has_value());
  EXPECT_FALSE(compress_cursor_bc3(px, 0, 4).has_value());
}

}  // namespace
