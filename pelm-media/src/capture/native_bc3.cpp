#include "pelm-media/src/capture/native_bc3.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>
#pragma GCC diagnostic pop

extern "C" int32_t pelm_bc3_compress_cursor(const uint8_t* bgra, int32_t width, int32_t height,
                                            uint8_t* out, uint64_t out_size, uint32_t* blocks_x,
                                            uint32_t* blocks_y) {
  if (bgra == nullptr || out == nullptr || blocks_x == nullptr || blocks_y == nullptr ||
      width <= 0 || height <= 0) {
    return 1;
  }
  const auto bx = (static_cast<std::uint64_t>(width) + 3) / 4;
  const auto by = (static_cast<std::uint64_t>(height) + 3) / 4;
  if (out_size < bx * by * 16) return 1;
  unsigned char block[64];
  std::size_t offset = 0;
  for (std::uint64_t row = 0; row < by; ++row) {
    for (std::uint64_t col = 0; col < bx; ++col) {
      std::memset(block, 0, sizeof block);
      for (int y = 0; y < 4; ++y) {
        const std::uint64_t py = row * 4 + static_cast<std::uint64_t>(y);
        if (py >= static_cast<std::uint64_t>(height)) break;
        for (int x = 0; x < 4; ++x) {
          const std::uint64_t px = col * 4 + static_cast<std::uint64_t>(x);
          if (px >= static_cast<std::uint64_t>(width)) break;
          const std::uint8_t* src = bgra + (py * static_cast<std::uint64_t>(width) + px) * 4;
          unsigned char* dst = block + (y * 4 + x) * 4;
          dst[0] = src[2];  // R
          dst[1] = src[1];  // G
          dst[2] = src[0];  // B
          dst[3] = src[3];  // A
        }
      }
      stb_compress_dxt_block(out + offset, block, 1, STB_DXT_HIGHQUAL);
      offset += 16;
    }
  }
  *blocks_x = static_cast<uint32_t>(bx);
  *blocks_y = static_cast<uint32_t>(by);
  return 0;
}
