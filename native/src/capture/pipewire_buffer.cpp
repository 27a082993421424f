#include "native/src/capture/pipewire_buffer.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace pelm_native::capture::pipewire {

std::optional<Format> read_format(const spa_pod* param) {
  if (param == nullptr) return std::nullopt;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return std::nullopt;
  // Sizes are unsigned on the wire: anything past what was offered would
  // overflow the buffer sizes asked for and the row arithmetic.
  if (info.size.width < 1 || info.size.width > kMaxSide || info.size.height < 1 ||
      info.size.height > kMaxSide) {
    return std::nullopt;
  }
  // The producer's id may be none of the enumeration's values, which the
  // enumeration cannot hold: its bits are copied out instead.
  std::uint32_t video_format = 0;
  static_assert(sizeof video_format == sizeof info.format);
  std::memcpy(&video_format, &info.format, sizeof video_format);
  return Format{video_format, static_cast<int>(info.size.width),
                static_cast<int>(info.size.height)};
}

BufferSize buffer_size(const Format& format) {
  const int stride = SPA_ROUND_UP_N(format.width * 4, 4);
  return {stride, stride * format.height};
}

std::optional<Picture> read_picture(const spa_buffer* b, const Format& format) {
  if (b == nullptr || b->n_datas < 1 || b->datas == nullptr) return std::nullopt;
  const spa_data& d = b->datas[0];
  if (d.data == nullptr || d.chunk == nullptr) return std::nullopt;
  if (d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return std::nullopt;
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
  if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
    return std::nullopt;
  }
  const int width = format.width;
  const int height = format.height;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  const std::int64_t row = static_cast<std::int64_t>(width) * 4;
  const std::int64_t stride = d.chunk->stride > 0 ? d.chunk->stride : row;
  if (stride < row) return std::nullopt;
  const std::uint64_t end = static_cast<std::uint64_t>(d.chunk->offset) +
                            static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height);
  if (end > d.maxsize) return std::nullopt;

  // Rectangles in 64 bits: positions are signed, sizes unsigned, and their
  // sums overflow an int.
  Rect area{0, 0, width, height};
  const auto* crop = static_cast<const spa_meta_region*>(
      spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (crop != nullptr && spa_meta_region_is_valid(crop)) {
    const std::int64_t x = crop->region.position.x;
    const std::int64_t y = crop->region.position.y;
    const std::int64_t w = crop->region.size.width;
    const std::int64_t h = crop->region.size.height;
    if (x >= 0 && y >= 0 && x + w <= width && y + h <= height) {
      area = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
    }
  }
  Picture p;
  p.pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset +
             static_cast<std::ptrdiff_t>(area.y) * stride + static_cast<std::ptrdiff_t>(area.x) * 4;
  p.stride = static_cast<int>(stride);
  p.width = area.width;
  p.height = area.height;
  if (spa_meta* m = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
    spa_meta_region* r = nullptr;
    spa_meta_for_each(r, m) {
      if (!spa_meta_region_is_valid(r)) break;
      const std::int64_t x = r->region.position.x;
      const std::int64_t y = r->region.position.y;
      const std::int64_t left = std::max<std::int64_t>(x, area.x);
      const std::int64_t top = std::max<std::int64_t>(y, area.y);
      const std::int64_t right =
          std::min<std::int64_t>(x + r->region.size.width, area.x + area.width);
      const std::int64_t bottom =
          std::min<std::int64_t>(y + r->region.size.height, area.y + area.height);
      if (right > left && bottom > top) {
        p.damage.push_back({static_cast<int>(left - area.x), static_cast<int>(top - area.y),
                            static_cast<int>(right - left), static_cast<int>(bottom - top)});
      }
      p.damage_said = true;
    }
  }
  if (!p.damage_said) p.damage = {Rect{0, 0, p.width, p.height}};
  return p;
}

std::optional<Cursor> read_cursor(const spa_buffer* b) {
  if (b == nullptr) return std::nullopt;
  const spa_meta* m = spa_buffer_find_meta(b, SPA_META_Cursor);
  if (m == nullptr || m->data == nullptr || m->size < sizeof(spa_meta_cursor)) return std::nullopt;
  // The producer places the bitmap at any offset: both headers are copied
  // out rather than read in place, where they may be misaligned.
  const auto* bytes = static_cast<const std::uint8_t*>(m->data);
  spa_meta_cursor c;
  std::memcpy(&c, bytes, sizeof c);
  if (c.id == 0 || c.bitmap_offset < sizeof(spa_meta_cursor) ||
      static_cast<std::uint64_t>(c.bitmap_offset) + sizeof(spa_meta_bitmap) > m->size) {
    return std::nullopt;
  }
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, bytes + c.bitmap_offset, sizeof bitmap);
  const bool bgra =
      bitmap.format == SPA_VIDEO_FORMAT_BGRA || bitmap.format == SPA_VIDEO_FORMAT_BGRx;
  const bool rgba =
      bitmap.format == SPA_VIDEO_FORMAT_RGBA || bitmap.format == SPA_VIDEO_FORMAT_RGBx;
  if (!bgra && !rgba) return std::nullopt;
  if (bitmap.size.width < 1 || bitmap.size.width > kMaxCursorSide || bitmap.size.height < 1 ||
      bitmap.size.height > kMaxCursorSide) {
    return std::nullopt;
  }
  const int w = static_cast<int>(bitmap.size.width);
  const int h = static_cast<int>(bitmap.size.height);
  const std::int64_t stride = bitmap.stride;
  if (stride < static_cast<std::int64_t>(w) * 4) return std::nullopt;
  const std::uint64_t start = static_cast<std::uint64_t>(c.bitmap_offset) + bitmap.offset;
  if (start + static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h) > m->size) {
    return std::nullopt;
  }
  Cursor out;
  out.width = w;
  out.height = h;
  out.hotspot_x = c.hotspot.x;
  out.hotspot_y = c.hotspot.y;
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  out.bgra.resize(row * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::uint8_t* to = out.bgra.data() + static_cast<std::size_t>(y) * row;
    std::memcpy(to,
                bytes + start + static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(stride),
                row);
    if (rgba) {
      for (std::size_t x = 0; x < row; x += 4) std::swap(to[x], to[x + 2]);
    }
  }
  return out;
}

}  // namespace pelm_native::capture::pipewire
