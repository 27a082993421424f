// libjpeg reports errors through error_exit, which longjmps back to the
// setjmp in encode_jpeg; the destination callbacks hold nothing that needs
// destroying when they give up, and nothing throws through the library.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <array>
#include <csetjmp>
#include <memory>

#include "pelm-accessibility/src/uiql_image/encoders.hpp"

namespace pelm_accessibility::uiql_image {

namespace {

constexpr std::size_t kStage = 65536;

struct Destination {
  jpeg_destination_mgr mgr;
  BoundedImageBuffer* out;
  std::array<JOCTET, kStage> stage;
};

struct ErrorState {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
  std::longjmp(state->jump, 1);
}

void on_message(j_common_ptr) {}

bool flush(Destination* dest, std::size_t n) noexcept {
  try {
    return dest->out->write(std::span<const std::uint8_t>(dest->stage.data(), n)).has_value();
  } catch (...) {
    return false;
  }
}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->mgr.next_output_byte = dest->stage.data();
  dest->mgr.free_in_buffer = dest->stage.size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  // The library asks only when the whole stage is full.
  if (!flush(dest, dest->stage.size()))
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  dest->mgr.next_output_byte = dest->stage.data();
  dest->mgr.free_in_buffer = dest->stage.size();
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t n = dest->stage.size() - dest->mgr.free_in_buffer;
  if (!flush(dest, n)) cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

}  // namespace

bool encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 int quality, BoundedImageBuffer& out) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION ||
      rgb.size() != static_cast<std::size_t>(width) * height * 3 || quality < 1 || quality > 100) {
    return false;
  }
  // Kept off the stack: the staging buffer is large.
  auto dest = std::make_unique<Destination>();
  dest->out = &out;
  dest->mgr.init_destination = init_destination;
  dest->mgr.empty_output_buffer = empty_output_buffer;
  dest->mgr.term_destination = term_destination;

  jpeg_compress_struct cinfo{};
  ErrorState err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error_exit;
  err.mgr.output_message = on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &dest->mgr;
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace pelm_accessibility::uiql_image
