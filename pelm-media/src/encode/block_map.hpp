// Which 16x16 blocks of a picture changed: the capture layer's changed
// rectangles in the unit that the encoder's input is kept and compared in,
// and the conversion of those blocks alone into a kept I420 picture.
#pragma once

#include <cstdint>
#include <vector>

namespace pelm_media::encode {

class BlockMap {
 public:
  static constexpr std::uint32_t kBlock = 16;

  BlockMap() = default;
  // Nothing marked.
  BlockMap(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t cols() const { return cols_; }
  std::uint32_t rows() const { return rows_; }

  // Marks the blocks that the rectangle touches (clipped to the picture;
  // an empty or outside rectangle marks nothing).
  void mark(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height);
  void mark_all();
  void clear();
  // Adds what `other` marked; a map of another size marks everything (the
  // picture is converted anew then anyway).
  void merge(const BlockMap& other);

  bool marked(std::uint32_t col, std::uint32_t row) const {
    return cells_[std::size_t{row} * cols_ + col] != 0;
  }
  std::uint64_t count() const { return count_; }
  bool any() const { return count_ != 0; }
  bool all() const { return count_ == std::uint64_t{cols_} * rows_; }

  // One horizontal run of marked blocks in pixels: [x, x + width) by
  // [y, y + height), clipped to the picture. x and y are even.
  struct Run {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Run&) const = default;
  };
  // The marked blocks as runs, row by row, left to right.
  std::vector<Run> runs() const;

 private:
  std::uint32_t width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  std::uint64_t count_ = 0;
  std::vector<std::uint8_t> cells_;
};

// BGRA to I420 (the capture layer's pelm_bgra_to_i420): 0 on success.
using ConvertI420 = std::int32_t (*)(const std::uint8_t* bgra, std::int32_t bgra_stride,
                                     std::uint8_t* y, std::int32_t y_stride, std::uint8_t* u,
                                     std::int32_t u_stride, std::uint8_t* v, std::int32_t v_stride,
                                     std::int32_t width, std::int32_t height);

// Converts the blocks that `blocks` marks of `bgra` (a picture of the map's
// size) into the I420 planes of that size (luma rows of width(), chroma rows
// of (width() + 1) / 2): the pixels converted, or -1 when a conversion
// failed. Runs start at even columns and rows, so that each 2x2 chroma
// sample is computed from the same pixels as in a conversion of the whole.
std::int64_t convert_marked(const BlockMap& blocks, ConvertI420 convert, const std::uint8_t* bgra,
                            std::int32_t bgra_stride, std::uint8_t* y, std::uint8_t* u,
                            std::uint8_t* v);

}  // namespace pelm_media::encode
