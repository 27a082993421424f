// The two file encoders behind the screenshot encoder. Each writes a whole
// file into the buffer and reports only success or failure; the libraries'
// own error paths end inside these functions.
#pragma once

#include <cstdint>
#include <span>

#include "pelm-accessibility/src/uiql_image/bounded_buffer.hpp"

namespace pelm_accessibility::uiql_image {

// A PNG of RGBA pixels (8 bits per channel, colour type 6, not interlaced)
// with the chunks IHDR, IDAT and IEND only, fast compression and adaptive
// row filters.
bool encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                BoundedImageBuffer& out);

// A baseline JFIF JPEG of RGB pixels: Y, Cb and Cr all sampled 1x1, the
// standard tables scaled by `quality` (1..100), standard Huffman tables.
bool encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 int quality, BoundedImageBuffer& out);

}  // namespace pelm_accessibility::uiql_image
