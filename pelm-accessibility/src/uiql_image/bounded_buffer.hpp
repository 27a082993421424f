// The in-memory sink of the image encoders: a growable byte buffer that
// refuses any write that would take it past its cap, whole, so an oversized
// image is abandoned at the first write that would cross the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql_image {

// The most bytes of one encoded image.
inline constexpr std::size_t kImageByteLimit = 8388608;

class BoundedImageBuffer {
 public:
  explicit BoundedImageBuffer(std::size_t limit = kImageByteLimit) : limit_(limit) {}

  // Appends `bytes` when the buffer then holds at most the limit; otherwise
  // fails with "image byte limit" and leaves the buffer unchanged. A write
  // of nothing always succeeds.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pelm_accessibility::uiql_image
