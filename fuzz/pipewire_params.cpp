// The readers of a PipeWire screen-cast stream's parameters, which its
// producer (mutter, or any program that offers a stream node) fills:
// - the negotiated format, a SPA_PARAM_Format object built from the input
//   with its properties of the right type or not, and the input itself
//   taken as a pod: a format read has a size that the buffer sizes asked
//   for hold without overflow;
// - a buffer with the data chunk, header, crop, damage and cursor metadata
//   taken from the input, each in memory of exactly the size it claims: the
//   picture read lies within the data, its damage within the picture, and
//   the cursor image is whole.
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/format.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/input_bytes.hpp"
#include "native/src/capture/pipewire_buffer.hpp"

namespace {

namespace pw = pelm_native::capture::pipewire;

struct Input : pelm_fuzz::InputBytes {
  // A size: small mostly, else anything.
  std::uint32_t side() {
    const std::uint8_t pick = byte();
    if (pick < 160) return pick % 48;
    if (pick < 220) return pw::kMaxSide - 2 + pick % 5;
    return u32();
  }
};

// ---- the format --------------------------------------------------------------

void check_format(const std::optional<pw::Format>& f) {
  if (!f) return;
  PELM_FUZZ_CHECK(f->width >= 1 && f->width <= pw::kMaxSide);
  PELM_FUZZ_CHECK(f->height >= 1 && f->height <= pw::kMaxSide);
  const auto sizes = pw::buffer_size(*f);
  PELM_FUZZ_CHECK(sizes.stride == f->width * 4);
  PELM_FUZZ_CHECK(static_cast<std::int64_t>(sizes.size) ==
                  static_cast<std::int64_t>(sizes.stride) * f->height);
}

void built_format(Input& in) {
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame frame;
  const bool format_object = in.byte() % 8 != 0;
  spa_pod_builder_push_object(&b, &frame,
                              format_object ? SPA_TYPE_OBJECT_Format : SPA_TYPE_OBJECT_ParamMeta,
                              SPA_PARAM_Format);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  // The size property when it is the only one and a plain rectangle (of
  // several, the parser may take any).
  std::optional<spa_rectangle> size;
  int sizes = 0;
  for (int props = in.byte() % 6; props > 0; --props) {
    const std::uint8_t what = in.byte();
    switch (what % 6) {
      case 0:
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(in.u32()), 0);
        break;
      case 1: {
        const spa_rectangle r{in.side(), in.side()};
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&r), 0);
        size = r;
        ++sizes;
        break;
      }
      case 2: {  // the size of the wrong type
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Int(static_cast<int>(in.u32())), 0);
        ++sizes;
        break;
      }
      case 3: {  // a choice where a value was fixed
        const spa_rectangle r{in.side(), in.side()}, lo{1, 1}, hi{in.side(), in.side()};
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&r, &lo, &hi),
                            0);
        ++sizes;
        break;
      }
      case 4: {
        const spa_fraction f{in.u32(), in.u32()};
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&f), 0);
        break;
      }
      default:
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_modifier,
                            SPA_POD_Long(static_cast<std::int64_t>(in.u32())), 0);
        break;
    }
  }
  const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
  if (pod == nullptr) return;  // more than the buffer holds
  const auto read = pw::read_format(pod);
  check_format(read);
  if (!format_object) PELM_FUZZ_CHECK(!read);
  // A rectangle within what is offered reads back as written.
  if (format_object && sizes == 1 && size && size->width >= 1 && size->width <= pw::kMaxSide &&
      size->height >= 1 && size->height <= pw::kMaxSide) {
    PELM_FUZZ_CHECK(read && read->width == static_cast<int>(size->width) &&
                    read->height == static_cast<int>(size->height));
  }
}

// The input's bytes as a pod, where its own size says it fits in them (as
// the stream's transport hands pods on).
void raw_format(std::string_view bytes) {
  if (bytes.size() < sizeof(spa_pod)) return;
  std::vector<std::uint64_t> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const auto* pod = reinterpret_cast<const spa_pod*>(aligned.data());
  if (SPA_POD_SIZE(pod) > bytes.size()) return;
  check_format(pw::read_format(pod));
}

// ---- a buffer ----------------------------------------------------------------

// Memory of exactly `n` bytes, 8-aligned as PipeWire's buffers are, so that
// the address sanitizer sees any byte read past it.
struct Block {
  std::vector<std::uint8_t> bytes;
  explicit Block(std::size_t n, Input& in) : bytes(n) {
    for (auto& b : bytes) b = in.rest.empty() ? 0 : in.byte();
  }
  void* data() { return bytes.empty() ? nullptr : bytes.data(); }
};

void buffer(Input& in) {
  const pw::Format format{SPA_VIDEO_FORMAT_BGRx, static_cast<int>(in.side()),
                          static_cast<int>(in.side())};
  std::vector<spa_meta> metas;
  std::vector<std::unique_ptr<Block>> blocks;
  auto meta = [&](std::uint32_t type, std::size_t size) -> std::uint8_t* {
    blocks.push_back(std::make_unique<Block>(size, in));
    metas.push_back({type, static_cast<std::uint32_t>(size), blocks.back()->data()});
    return static_cast<std::uint8_t*>(blocks.back()->data());
  };
  const std::uint8_t which = in.byte();
  if (which & 1) meta(SPA_META_Header, sizeof(spa_meta_header) - (which & 2 ? 4 : 0));
  if (which & 4) meta(SPA_META_VideoCrop, sizeof(spa_meta_region) - (which & 8 ? 4 : 0));
  if (which & 16)
    meta(SPA_META_VideoDamage, sizeof(spa_meta_region) * (in.byte() % 6) + in.byte() % 3);
  if (which & 32) {
    // A cursor header and bitmap as mutter places them, then any bytes.
    const std::uint32_t w = in.byte() % 12, h = in.byte() % 12;
    const std::uint32_t offset = sizeof(spa_meta_cursor) + in.byte() % 5;
    const std::uint32_t stride = w * 4 + in.byte() % 9 - 4;
    const std::size_t size = offset + sizeof(spa_meta_bitmap) + stride * h + in.byte() % 9 - 4;
    std::uint8_t* m = meta(SPA_META_Cursor, size < 1 << 20 ? size : 0);
    if (m != nullptr && in.byte() % 2 == 0 && size >= offset + sizeof(spa_meta_bitmap)) {
      spa_meta_cursor c{};
      c.id = in.byte() % 4;
      c.hotspot = {static_cast<std::int32_t>(in.byte()), static_cast<std::int32_t>(in.byte())};
      c.bitmap_offset = offset;
      std::memcpy(m, &c, sizeof c);
      static const std::uint32_t kFormats[] = {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA,
                                               SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGB};
      spa_meta_bitmap bm{};
      bm.format = kFormats[in.byte() % 4];
      bm.size = {w, h};
      bm.stride = static_cast<std::int32_t>(stride);
      bm.offset = sizeof(spa_meta_bitmap);
      std::memcpy(m + offset, &bm, sizeof bm);
    }
  }

  const std::uint8_t shape = in.byte();
  std::size_t maxsize =
      shape & 1 ? (static_cast<std::size_t>(format.width) * 4 + in.byte() % 8) * format.height
                : in.byte() * 64u;
  if (maxsize > (1u << 22)) maxsize = in.byte();
  Block data(maxsize, in);
  spa_chunk chunk{};
  chunk.offset = shape & 2 ? in.u32() : in.byte() % 16;
  chunk.size = shape & 4 ? in.u32() : static_cast<std::uint32_t>(maxsize);
  chunk.stride = shape & 8
                     ? static_cast<std::int32_t>(in.u32())
                     : static_cast<std::int32_t>(std::int64_t{format.width} * 4 + in.byte() % 8);
  chunk.flags = shape & 16 ? static_cast<std::int32_t>(in.u32()) : 0;
  spa_data d{};
  d.type = SPA_DATA_MemPtr;
  d.maxsize = static_cast<std::uint32_t>(maxsize);
  d.data = shape & 32 ? nullptr : data.data();
  d.chunk = shape & 64 ? nullptr : &chunk;
  spa_buffer b{};
  b.n_metas = static_cast<std::uint32_t>(metas.size());
  b.metas = metas.data();
  b.n_datas = shape & 128 ? 0 : 1;
  b.datas = &d;

  if (const auto p = pw::read_picture(&b, format)) {
    PELM_FUZZ_CHECK(p->width >= 1 && p->width <= format.width);
    PELM_FUZZ_CHECK(p->height >= 1 && p->height <= format.height);
    PELM_FUZZ_CHECK(p->stride >= p->width * 4);
    const auto* begin = static_cast<const std::uint8_t*>(d.data);
    PELM_FUZZ_CHECK(p->pixels >= begin);
    const std::uint64_t last_row = static_cast<std::uint64_t>(p->pixels - begin) +
                                   static_cast<std::uint64_t>(p->height - 1) * p->stride;
    PELM_FUZZ_CHECK(last_row + static_cast<std::uint64_t>(p->width) * 4 <= d.maxsize);
    // Every row's ends, read as the capture reads them.
    unsigned sum = 0;
    for (int y = 0; y < p->height; ++y) {
      const std::uint8_t* row = p->pixels + static_cast<std::ptrdiff_t>(y) * p->stride;
      sum += row[0] + row[p->width * 4 - 1];
    }
    (void)sum;
    if (!p->damage_said) PELM_FUZZ_CHECK(p->damage.size() == 1);
    for (const auto& r : p->damage) {
      PELM_FUZZ_CHECK(r.width >= 1 && r.height >= 1 && r.x >= 0 && r.y >= 0);
      PELM_FUZZ_CHECK(r.x + r.width <= p->width && r.y + r.height <= p->height);
    }
  }
  if (const auto c = pw::read_cursor(&b)) {
    PELM_FUZZ_CHECK(c->width >= 1 && c->width <= pw::kMaxCursorSide);
    PELM_FUZZ_CHECK(c->height >= 1 && c->height <= pw::kMaxCursorSide);
    PELM_FUZZ_CHECK(c->bgra.size() == static_cast<std::size_t>(c->width) * c->height * 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  raw_format(input);
  Input in{{input}};
  built_format(in);
  buffer(in);
  return 0;
}
