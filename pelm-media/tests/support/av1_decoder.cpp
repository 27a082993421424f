#include "pelm-media/tests/support/av1_decoder.hpp"

#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstring>

namespace pelm_test::media {

struct Av1Decoder::Impl {
  Dav1dContext* ctx = nullptr;
};

Av1Decoder::Av1Decoder() : impl_(new Impl) {
  Dav1dSettings s;
  dav1d_default_settings(&s);
  s.n_threads = 2;
  s.max_frame_delay = 1;
  if (dav1d_open(&impl_->ctx, &s) != 0) impl_->ctx = nullptr;
}

Av1Decoder::~Av1Decoder() {
  if (impl_->ctx) dav1d_close(&impl_->ctx);
  delete impl_;
}

namespace {

I420Frame copy_picture(const Dav1dPicture& pic) {
  I420Frame f;
  f.width = static_cast<std::uint32_t>(pic.p.w);
  f.height = static_cast<std::uint32_t>(pic.p.h);
  f.y.resize(std::size_t{f.width} * f.height);
  f.u.resize(std::size_t{f.chroma_width()} * f.chroma_height());
  f.v.resize(f.u.size());
  for (std::uint32_t y = 0; y < f.height; ++y) {
    std::memcpy(&f.y[std::size_t(y) * f.width],
                static_cast<const std::uint8_t*>(pic.data[0]) + std::ptrdiff_t(y) * pic.stride[0],
                f.width);
  }
  for (std::uint32_t y = 0; y < f.chroma_height(); ++y) {
    std::memcpy(&f.u[std::size_t(y) * f.chroma_width()],
                static_cast<const std::uint8_t*>(pic.data[1]) + std::ptrdiff_t(y) * pic.stride[1],
                f.chroma_width());
    std::memcpy(&f.v[std::size_t(y) * f.chroma_width()],
                static_cast<const std::uint8_t*>(pic.data[2]) + std::ptrdiff_t(y) * pic.stride[1],
                f.chroma_width());
  }
  return f;
}

}  // namespace

std::expected<std::vector<I420Frame>, std::string> Av1Decoder::decode(
    std::span<const std::uint8_t> unit) {
  if (!impl_->ctx) return std::unexpected(std::string("dav1d_open failed"));
  Dav1dData data;
  std::uint8_t* buf = dav1d_data_create(&data, unit.size());
  if (!buf) return std::unexpected(std::string("dav1d_data_create failed"));
  std::memcpy(buf, unit.data(), unit.size());
  std::vector<I420Frame> out;
  auto drain = [&]() -> std::expected<void, std::string> {
    while (true) {
      Dav1dPicture pic;
      std::memset(&pic, 0, sizeof pic);
      const int rc = dav1d_get_picture(impl_->ctx, &pic);
      if (rc == DAV1D_ERR(EAGAIN)) return {};
      if (rc < 0) return std::unexpected("dav1d_get_picture: " + std::to_string(rc));
      if (pic.p.bpc != 8 || pic.p.layout != DAV1D_PIXEL_LAYOUT_I420) {
        dav1d_picture_unref(&pic);
        return std::unexpected(std::string("unexpected picture format"));
      }
      out.push_back(copy_picture(pic));
      dav1d_picture_unref(&pic);
    }
  };
  while (data.sz > 0) {
    const int rc = dav1d_send_data(impl_->ctx, &data);
    if (rc < 0 && rc != DAV1D_ERR(EAGAIN)) {
      dav1d_data_unref(&data);
      return std::unexpected("dav1d_send_data: " + std::to_string(rc));
    }
    if (auto d = drain(); !d) {
      dav1d_data_unref(&data);
      return std::unexpected(d.error());
    }
  }
  if (auto d = drain(); !d) return std::unexpected(d.error());
  return out;
}

}  // namespace pelm_test::media
