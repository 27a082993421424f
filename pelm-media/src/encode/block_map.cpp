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

}  // namespace pelm_media::encode
