#include "pelm-media/src/encode/block_map.hpp"

#include <algorithm>

namespace pelm_media::encode {

BlockMap::BlockMap(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      cols_((width + kBlock - 1) / kBlock),
      rows_((height + kBlock - 1) / kBlock),
      cells_(std::size_t{cols_} * rows_, 0) {}

void BlockMap::mark(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + width, width_);
  const std::int64_t y1 = std::min<std::int64_t>(y + height, height_);
  if (x0 >= x1 || y0 >= y1) return;
  const auto c0 = static_cast<std::uint32_t>(x0 / kBlock);
  const auto c1 = static_cast<std::uint32_t>((x1 - 1) / kBlock);
  const auto r0 = static_cast<std::uint32_t>(y0 / kBlock);
  const auto r1 = static_cast<std::uint32_t>((y1 - 1) / kBlock);
  for (std::uint32_t r = r0; r <= r1; ++r) {
    std::uint8_t* row = &cells_[std::size_t{r} * cols_];
    for (std::uint32_t c = c0; c <= c1; ++c) {
      if (row[c] == 0) {
        row[c] = 1;
        ++count_;
      }
    }
  }
}

void BlockMap::mark_all() {
  std::fill(cells_.begin(), cells_.end(), std::uint8_t{1});
  count_ = cells_.size();
}

void BlockMap::clear() {
  std::fill(cells_.begin(), cells_.end(), std::uint8_t{0});
  count_ = 0;
}

void BlockMap::merge(const BlockMap& other) {
  if (other.width_ != width_ || other.height_ != height_) {
    mark_all();
    return;
  }
  if (!other.any()) return;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (other.cells_[i] != 0 && cells_[i] == 0) {
      cells_[i] = 1;
      ++count_;
    }
  }
}

std::vector<BlockMap::Run> BlockMap::runs() const {
  std::vector<Run> out;
  if (count_ == 0) return out;
  for (std::uint32_t r = 0; r < rows_; ++r) {
    const std::uint8_t* row = &cells_[std::size_t{r} * cols_];
    const std::uint32_t y = r * kBlock;
    const std::uint32_t h = std::min(kBlock, height_ - y);
    std::uint32_t c = 0;
    while (c < cols_) {
      if (row[c] == 0) {
        ++c;
        continue;
      }
      const std::uint32_t start = c;
      while (c < cols_ && row[c] != 0) ++c;
      const std::uint32_t x = start * kBlock;
      out.push_back(Run{x, y, std::min(c * kBlock, width_) - x, h});
    }
  }
  return out;
}

std::int64_t convert_marked(const BlockMap& blocks, ConvertI420 convert, const std::uint8_t* bgra,
                            std::int32_t bgra_stride, std::uint8_t* y, std::uint8_t* u,
                            std::uint8_t* v) {
  const std::uint32_t width = blocks.width();
  const std::uint32_t chroma_width = (width + 1) / 2;
  std::int64_t converted = 0;
  for (const BlockMap::Run& run : blocks.runs()) {
    const std::uint8_t* from =
        bgra + std::ptrdiff_t(run.y) * bgra_stride + std::ptrdiff_t(run.x) * 4;
    const std::int32_t rc = convert(
        from, bgra_stride, y + std::size_t(run.y) * width + run.x, static_cast<std::int32_t>(width),
        u + std::size_t(run.y / 2) * chroma_width + run.x / 2,
        static_cast<std::int32_t>(chroma_width),
        v + std::size_t(run.y / 2) * chroma_width + run.x / 2,
        static_cast<std::int32_t>(chroma_width), static_cast<std::int32_t>(run.width),
        static_cast<std::int32_t>(run.height));
    if (rc != 0) return -1;
    converted += std::int64_t{run.width} * run.height;
  }
  return converted;
}

}  // namespace pelm_media::encode
