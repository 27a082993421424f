// Which 16x16 blocks of a picture changed: the capture layer's changed
// rectangles in the unit that the encoder's input is kept and compared in.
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

}  // namespace pelm_media::encode
