#include "pelm-media/src/encode/screen_picture.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelm_media::encode {

namespace {

// One block's area in the luma plane and in the chroma planes.
struct BlockArea {
  std::uint32_t x0, x1, y0, y1;      // luma
  std::uint32_t cx0, cx1, cy0, cy1;  // chroma
};

BlockArea area_of(std::uint32_t col, std::uint32_t row, std::uint32_t width, std::uint32_t height) {
  BlockArea a{};
  a.x0 = col * BlockMap::kBlock;
  a.x1 = std::min(a.x0 + BlockMap::kBlock, width);
  a.y0 = row * BlockMap::kBlock;
  a.y1 = std::min(a.y0 + BlockMap::kBlock, height);
  a.cx0 = a.x0 / 2;
  a.cx1 = (a.x1 + 1) / 2;
  a.cy0 = a.y0 / 2;
  a.cy1 = (a.y1 + 1) / 2;
  return a;
}

void copy_rows(std::uint8_t* dst, int dst_stride, const std::uint8_t* src, int src_stride,
               std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::memcpy(dst + std::ptrdiff_t(y) * dst_stride + x0,
                src + std::ptrdiff_t(y) * src_stride + x0, x1 - x0);
  }
}

// Copies, from one picture to another of the same size, the blocks whose
// entry in `pick` is set: each run of neighbouring blocks of a block row as
// one stretch of each pixel row, since a screen that changes all over (it
// scrolls) would otherwise cost a copy per row of every 16-pixel block.
void copy_blocks(const I420Planes& to, const I420View& from, const std::vector<std::uint8_t>& pick,
                 std::uint32_t cols, std::uint32_t rows) {
  const std::uint32_t width = to.width, height = to.height;
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint8_t* line = &pick[std::size_t{row} * cols];
    for (std::uint32_t col = 0; col < cols;) {
      if (line[col] == 0) {
        ++col;
        continue;
      }
      const std::uint32_t first = col;
      while (col < cols && line[col] != 0) ++col;
      const BlockArea a = area_of(first, row, width, height);
      const BlockArea b = area_of(col - 1, row, width, height);
      copy_rows(to.y, to.stride_y, from.y, from.stride_y, a.x0, b.x1, a.y0, a.y1);
      copy_rows(to.u, to.stride_u, from.u, from.stride_u, a.cx0, b.cx1, a.cy0, a.cy1);
      copy_rows(to.v, to.stride_v, from.v, from.stride_v, a.cx0, b.cx1, a.cy0, a.cy1);
    }
  }
}

// The sum of squared differences of one block's rows. Every block of a
// changing screen is compared once per frame, so this runs over the whole
// picture while it scrolls: sixteen samples at a time (eight for a block
// eight wide) where the machine has SSE2 (every x86-64 does).
std::uint64_t sse_rows(const std::uint8_t* a, int a_stride, const std::uint8_t* b, int b_stride,
                       std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  std::uint64_t sse = 0;
  std::uint32_t simd_end = x0;
#if defined(__SSE2__)
  // A block is at most 16 x 16 samples: each 32-bit lane sums at most 128
  // squares of 255, far from overflowing.
  simd_end = x0 + (x1 - x0) / 8 * 8;
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* ra = a + std::ptrdiff_t(y) * a_stride;
    const std::uint8_t* rb = b + std::ptrdiff_t(y) * b_stride;
    std::uint32_t x = x0;
    for (; x + 16 <= simd_end; x += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + x));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + x));
      const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
      const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    for (; x < simd_end; x += 8) {
      const __m128i va =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ra + x)), zero);
      const __m128i vb =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rb + x)), zero);
      const __m128i d = _mm_sub_epi16(va, vb);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sse = std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
  if (simd_end == x1) return sse;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* ra = a + std::ptrdiff_t(y) * a_stride;
    const std::uint8_t* rb = b + std::ptrdiff_t(y) * b_stride;
    for (std::uint32_t x = simd_end; x < x1; ++x) {
      const int d = int(ra[x]) - int(rb[x]);
      sse += static_cast<std::uint64_t>(d * d);
    }
  }
  return sse;
}

}  // namespace

std::expected<EncodedFrame, EncodeError> ScreenPicture::encode(
    Av1Encoder& encoder, const std::uint8_t* bgra, std::int32_t bgra_stride, std::uint32_t width,
    std::uint32_t height, const BlockMap& changed, std::uint64_t capture_us) {
  if (width < 1 || height < 1 || bgra == nullptr) {
    return std::unexpected(EncodeError::invalid_dimensions());
  }
  if (auto r = encoder.prepare_image(width, height); !r) {
    return std::unexpected(EncodeError::libaom(r.error()));
  }
  if (auto r = encoder.ensure_configured(width, height); !r) {
    return std::unexpected(EncodeError::libaom(r.error()));
  }
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    chroma_width_ = (width + 1) / 2;
    chroma_height_ = (height + 1) / 2;
    y_.assign(std::size_t{width} * height, 0);
    u_.assign(std::size_t{chroma_width_} * chroma_height_, 0);
    v_.assign(std::size_t{chroma_width_} * chroma_height_, 0);
    const BlockMap geometry(width, height);
    live_.assign(std::size_t{geometry.cols()} * geometry.rows(), 0);
    coarse_.assign(live_.size(), 0);
    complete_ = false;
  }

  const bool whole = !complete_ || changed.width() != width || changed.height() != height;
  BlockMap all;
  const BlockMap* blocks = &changed;
  if (whole) {
    all = BlockMap(width, height);
    all.mark_all();
    blocks = &all;
  }
  if (!convert(bgra, bgra_stride, *blocks)) {
    complete_ = false;
    return std::unexpected(EncodeError::libaom("libyuv rc=-1"));
  }
  complete_ = true;

  const I420Planes input = encoder.planes();
  feed(input, *blocks, whole || encoder.force_key_frame() || input.y != input_);
  input_ = input.y;
  auto encoded = encoder.encode_prepared_timed(width, height, capture_us);
  // A failed encode resets the encoder: its next frame is a key frame and
  // is fed whole.
  if (encoded) settle(encoder, input);
  return encoded;
}

bool ScreenPicture::convert(const std::uint8_t* bgra, std::int32_t stride, const BlockMap& blocks) {
  const std::int64_t converted =
      convert_marked(blocks, convert_, bgra, stride, y_.data(), u_.data(), v_.data());
  converted_pixels_ = converted < 0 ? 0 : static_cast<std::uint64_t>(converted);
  return converted >= 0;
}

void ScreenPicture::feed(const I420Planes& input, const BlockMap& changed, bool whole) {
  const auto cw = static_cast<int>(chroma_width_);
  const auto lw = static_cast<int>(width_);
  if (whole) {
    copy_rows(input.y, input.stride_y, y_.data(), lw, 0, width_, 0, height_);
    copy_rows(input.u, input.stride_u, u_.data(), cw, 0, chroma_width_, 0, chroma_height_);
    copy_rows(input.v, input.stride_v, v_.data(), cw, 0, chroma_width_, 0, chroma_height_);
    std::fill(live_.begin(), live_.end(), kRefineFrames);
    std::fill(coarse_.begin(), coarse_.end(), 0);
    fed_blocks_ = live_.size();
    return;
  }
  const bool refresh = changed.count() == 0;
  std::vector<std::uint8_t>& fed = picked_;
  fed.assign(live_.size(), 0);
  for (std::uint32_t row = 0; row < changed.rows(); ++row) {
    for (std::uint32_t col = 0; col < changed.cols(); ++col) {
      const std::size_t i = std::size_t{row} * changed.cols() + col;
      const bool again = refresh && coarse_[i] != 0;
      if (!changed.marked(col, row) && !again) continue;
      fed[i] = 1;
      // A change is refined over several frames; a coarse block once a
      // refresh.
      live_[i] = again ? std::max<std::uint8_t>(live_[i], 1) : kRefineFrames;
      coarse_[i] = 0;
    }
  }
  const I420View screen{y_.data(), u_.data(), v_.data(), lw, cw, cw, width_, height_};
  copy_blocks(input, screen, fed, changed.cols(), changed.rows());
  fed_blocks_ = static_cast<std::uint64_t>(
      std::count_if(live_.begin(), live_.end(), [](std::uint8_t n) { return n != 0; }));
}

void ScreenPicture::settle(Av1Encoder& encoder, const I420Planes& input) {
  const I420View recon = encoder.reconstruction();
  refining_ = 0;
  // Without the encoder's picture every block stays fed as the screen
  // shows it, as a plain encoder's input would be (and nothing is refined).
  if (!recon) return;
  const BlockMap geometry(width_, height_);
  const std::uint32_t cols = geometry.cols();
  const std::uint32_t rows = geometry.rows();
  const auto cw = static_cast<int>(chroma_width_);
  const auto lw = static_cast<int>(width_);
  // Blocks fed this frame and their neighbours: the loop filter may have
  // changed the encoder's picture of a neighbour along the shared edge.
  std::vector<std::uint8_t>& touched = touched_;
  touched.assign(live_.size(), 0);
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t col = 0; col < cols; ++col) {
      std::uint8_t& live = live_[std::size_t{row} * cols + col];
      if (live == 0) continue;
      for (std::uint32_t r = row == 0 ? 0 : row - 1; r <= std::min(row + 1, rows - 1); ++r) {
        for (std::uint32_t c = col == 0 ? 0 : col - 1; c <= std::min(col + 1, cols - 1); ++c) {
          touched[std::size_t{r} * cols + c] = 1;
        }
      }
      const BlockArea a = area_of(col, row, width_, height_);
      const std::uint64_t sse =
          sse_rows(y_.data(), lw, recon.y, recon.stride_y, a.x0, a.x1, a.y0, a.y1) +
          sse_rows(u_.data(), cw, recon.u, recon.stride_u, a.cx0, a.cx1, a.cy0, a.cy1) +
          sse_rows(v_.data(), cw, recon.v, recon.stride_v, a.cx0, a.cx1, a.cy0, a.cy1);
      const std::uint64_t samples = std::uint64_t{a.x1 - a.x0} * (a.y1 - a.y0) +
                                    2 * std::uint64_t{a.cx1 - a.cx0} * (a.cy1 - a.cy0);
      const std::size_t i = std::size_t{row} * cols + col;
      const bool settled = sse <= samples * kSettledMse;
      live = settled ? 0 : static_cast<std::uint8_t>(live - 1);
      coarse_[i] = !settled && live == 0 ? 1 : 0;
      if (live != 0) ++refining_;
    }
  }
  // The blocks left as the encoder has them: touched, and no longer fed.
  for (std::size_t i = 0; i < touched.size(); ++i) {
    if (live_[i] != 0) touched[i] = 0;
  }
  copy_blocks(input, recon, touched, cols, rows);
}

}  // namespace pelm_media::encode
