// What a PipeWire screen-cast stream tells its consumer, read into plain
// records apart from the stream: the negotiated format, a buffer's picture
// (its data, the crop and damage metadata) and the cursor metadata. The
// producer (mutter, or any program that offers a stream node) fills all of
// it, so nothing here reads past a buffer or its metadata whatever the
// sizes, strides and offsets say.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct spa_buffer;
struct spa_pod;

namespace pelm_native::capture::pipewire {

// The largest picture the stream offers to take, each way.
constexpr int kMaxSide = 16384;
// The largest cursor image taken, each way.
constexpr int kMaxCursorSide = 1024;

// Raw video of `width` x `height` 4-byte pixels in `video_format` (an
// spa_video_format).
struct Format {
  std::uint32_t video_format = 0;
  int width = 0;
  int height = 0;
};

// The format in a SPA_PARAM_Format pod; nothing for a pod that is not raw
// video or whose size is outside 1..kMaxSide.
std::optional<Format> read_format(const spa_pod* param);

// The buffers asked of the stream for pictures of `format`: rows of
// `stride` bytes (a multiple of 4), `size` bytes in all.
struct BufferSize {
  int stride = 0;
  int size = 0;
};
BufferSize buffer_size(const Format& format);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A picture in a buffer: `width` x `height` pixels from `pixels`, rows
// `stride` bytes apart, all within the buffer's data; `damage` where it may
// differ from the buffer before (within the picture), when `damage_said`.
struct Picture {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  std::vector<Rect> damage;
  bool damage_said = false;
};

// The picture of `buffer` in `format`, cropped as its metadata says;
// nothing for a buffer without one (no data, corrupted, or too small for
// the format: mutter's buffers that only move the cursor carry no data).
std::optional<Picture> read_picture(const spa_buffer* buffer, const Format& format);

// A cursor image: B, G, R, A rows of `width` * 4 bytes.
struct Cursor {
  int width = 0;
  int height = 0;
  int hotspot_x = 0;
  int hotspot_y = 0;
  std::vector<std::uint8_t> bgra;
};

// A new cursor image in the cursor metadata of `buffer`, or nothing (no
// cursor metadata, no new image, or one that does not fit it).
std::optional<Cursor> read_cursor(const spa_buffer* buffer);

}  // namespace pelm_native::capture::pipewire
