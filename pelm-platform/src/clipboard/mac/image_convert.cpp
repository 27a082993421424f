#include "pelm-platform/src/clipboard/mac/image_convert.hpp"

#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <limits>

namespace pelm_platform::clipboard::mac {

namespace {

// A read-only TIFF "file" over memory.
struct MemoryFile {
  std::span<const std::uint8_t> data;
  toff_t pos = 0;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->pos >= f->data.size() || size <= 0) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->data.size();
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

void quiet_handler(const char*, const char*, va_list) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_flush(png_structp) {}

}  // namespace

std::optional<std::vector<std::uint8_t>> tiff_to_png(std::span<const std::uint8_t> tiff) {
  TIFFSetErrorHandler(quiet_handler);
  TIFFSetWarningHandler(quiet_handler);
  MemoryFile file{tiff};
  TIFF* t = TIFFClientOpen("pasteboard", "rm", &file, mem_read, mem_write, mem_seek, mem_close,
                           mem_size, mem_map, mem_unmap);
  if (t == nullptr) return std::nullopt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  // Images the clipboard would refuse anyway are not decoded at all.
  if (width == 0 || height == 0 || static_cast<std::uint64_t>(width) * height > 100'000'000) {
    TIFFClose(t);
    return std::nullopt;
  }
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  const int read =
      TIFFReadRGBAImageOriented(t, width, height, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (read == 0) return std::nullopt;

  // Everything with a destructor exists before setjmp: a libpng error jumps
  // back over this frame.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_append, png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = raster[static_cast<std::size_t>(y) * width + x];
      row[4 * x] = static_cast<std::uint8_t>(TIFFGetR(p));
      row[4 * x + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
      row[4 * x + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
      row[4 * x + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace pelm_platform::clipboard::mac
