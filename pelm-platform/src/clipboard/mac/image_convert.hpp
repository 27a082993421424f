// Re-encoding of pasteboard images: a TIFF image as PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelm_platform::clipboard::mac {

// The first image of a TIFF file as an 8-bit RGBA PNG; none when the data is
// not a TIFF image that can be read.
std::optional<std::vector<std::uint8_t>> tiff_to_png(std::span<const std::uint8_t> tiff);

}  // namespace pelm_platform::clipboard::mac
