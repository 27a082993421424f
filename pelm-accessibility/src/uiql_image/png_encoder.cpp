// libpng reports errors by longjmp back to the setjmp in encode_png. Only C
// frames and the write callback lie between the two, and the callback holds
// nothing that needs destroying when it gives up, so no destructor is
// skipped. Nothing may throw through libpng either.
#include <png.h>

#include <csetjmp>
#include <vector>

#include "pelm-accessibility/src/uiql_image/encoders.hpp"

namespace pelm_accessibility::uiql_image {

namespace {

void write_bytes(png_structp png, png_bytep data, png_size_t length) noexcept {
  auto* out = static_cast<BoundedImageBuffer*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    ok = out->write(std::span<const std::uint8_t>(data, length)).has_value();
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "image byte limit");
}

void flush_nothing(png_structp) noexcept {}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_warning(png_structp, png_const_charp) noexcept {}

}  // namespace

bool encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                BoundedImageBuffer& out) {
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return false;
  }
  std::vector<png_const_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = rgba.data() + static_cast<std::size_t>(y) * width * 4;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, write_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace pelm_accessibility::uiql_image
