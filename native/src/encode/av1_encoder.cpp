#include "native/src/encode/av1_encoder.hpp"

#include <aom/aom.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "native/src/encode/aom_setup.h"
#include "pelm-base/src/log/log.hpp"

namespace pelm_native::encode {
namespace {

// The custom-video stream's encoder logs under the media library's target,
// where its bitrate lines have always been filtered.
constexpr std::string_view kLog = "pelm_media::encode";
constexpr int kCpuUsed = 9;

std::string aom_error_text(int code) {
  if (code >= AOM_CODEC_OK && code <= AOM_CODEC_LIST_END) {
    return aom_codec_err_to_string(static_cast<aom_codec_err_t>(code));
  }
  return "aom error " + std::to_string(code);
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

struct Av1Encoder::Native {
  aom_codec_ctx_t context{};
  aom_image_t image{};
  bool image_allocated = false;
  aom_codec_enc_cfg_t* config = nullptr;
};

std::string EncodeError::to_string() const {
  switch (kind_) {
    case Kind::InvalidDimensions:
      return "invalid frame dimensions";
    case Kind::Libaom:
      return "libaom error: " + text_;
    case Kind::NoOutput:
      return "encoder produced no output for this frame";
  }
  return "libaom error: " + text_;
}

long online_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n;
}

std::uint32_t default_bitrate_bps(std::uint64_t pixels) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(pixels / 420, 1000, 12000) * 1000);
}

std::uint32_t kbps_for(std::uint32_t bps) {
  return std::max<std::uint32_t>(static_cast<std::uint32_t>((std::uint64_t{bps} + 500) / 1000), 1);
}

std::int64_t pts_90khz(std::uint64_t capture_us) {
  return static_cast<std::int64_t>(static_cast<unsigned __int128>(capture_us) * 90000u /
                                   1'000'000u);
}

std::uint32_t frame_duration(bool have_previous, std::uint64_t previous_us,
                             std::uint64_t capture_us) {
  // libaom derives its frame rate, and from it the first key frame's share
  // of the bitrate, from the first frame's duration: one tick would mean
  // 90,000 frames per second and a starved, blurred key frame.
  if (!have_previous) return kFirstFrameDuration;
  if (capture_us <= previous_us) return 1;
  const unsigned __int128 d =
      static_cast<unsigned __int128>(capture_us - previous_us) * 90000u / 1'000'000u;
  if (d <= 1) return 1;
  return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d);
}

Av1Encoder::Av1Encoder(std::uint32_t requested_bps)
    : native_(std::make_unique<Native>()), requested_bps_(requested_bps) {}

Av1Encoder::~Av1Encoder() {
  if (configured_) aom_codec_destroy(&native_->context);
  if (native_->image_allocated) aom_img_free(&native_->image);
  pelm_aom_cfg_free(native_->config);
}

const void* Av1Encoder::config_block() const { return native_->config; }

std::expected<void, std::string> Av1Encoder::prepare_image(std::uint32_t width,
                                                           std::uint32_t height) {
  Native& n = *native_;
  if (n.image_allocated && (n.image.d_w != width || n.image.d_h != height)) {
    aom_img_free(&n.image);
    n.image_allocated = false;
  }
  if (!n.image_allocated) {
    if (aom_img_alloc(&n.image, AOM_IMG_FMT_I420, width, height, 1) == nullptr) {
      return std::unexpected(std::string("aom_img_alloc returned NULL"));
    }
    n.image_allocated = true;
  }
  return {};
}

I420Planes Av1Encoder::planes() {
  Native& n = *native_;
  if (!n.image_allocated) return {};
  return I420Planes{n.image.planes[AOM_PLANE_Y],
                    n.image.planes[AOM_PLANE_U],
                    n.image.planes[AOM_PLANE_V],
                    n.image.stride[AOM_PLANE_Y],
                    n.image.stride[AOM_PLANE_U],
                    n.image.stride[AOM_PLANE_V],
                    n.image.d_w,
                    n.image.d_h};
}

std::expected<void, std::string> Av1Encoder::ensure_configured(std::uint32_t w, std::uint32_t h) {
  if (configured_ && width_ == w && height_ == h) return {};
  Native& n = *native_;
  if (configured_) {
    aom_codec_destroy(&n.context);
    configured_ = false;
  }
  const long cpus = cpus_override_ > 0 ? cpus_override_ : online_cpus();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  layout_ = choose_layout(pixels, cpus);
  const std::uint32_t bitrate = requested_bps_ != 0 ? requested_bps_ : default_bitrate_bps(pixels);
  const std::uint32_t target_kbps = kbps_for(bitrate);

  if (n.config == nullptr) {
    n.config = pelm_aom_cfg_alloc();
    if (n.config == nullptr)
      return std::unexpected(std::string("pelm_aom_cfg_alloc returned NULL"));
  }
  const pelm_aom_settings settings{static_cast<std::int32_t>(w),
                                   static_cast<std::int32_t>(h),
                                   layout_.threads,
                                   static_cast<std::int32_t>(target_kbps),
                                   kCpuUsed,
                                   layout_.tile_rows_log2,
                                   layout_.tile_columns_log2,
                                   layout_.superblock_size};
  n.context = aom_codec_ctx_t{};
  const int rc = pelm_aom_init_realtime_av1(&n.context, &settings, n.config);
  if (rc != AOM_CODEC_OK) {
    return std::unexpected("pelm_aom_init_realtime_av1: " + aom_error_text(rc));
  }
  configured_ = true;
  width_ = w;
  height_ = h;
  current_kbps_ = target_kbps;
  force_key_frame_ = true;
  have_previous_ = false;
  return {};
}

void Av1Encoder::set_target_bitrate(std::uint32_t bps) {
  requested_bps_ = std::max<std::uint32_t>(bps, 1000);
  if (!configured_ || native_->config == nullptr) return;
  const std::uint32_t kbps = kbps_for(requested_bps_);
  if (kbps == current_kbps_) return;
  const int rc = pelm_aom_set_target_kbps(&native_->context, native_->config, kbps);
  if (rc == AOM_CODEC_OK) {
    current_kbps_ = kbps;
    PELM_INFO(kLog, "encoder thread av1 bitrate updated", {"bitrate_kbps", kbps});
  } else {
    // The block now holds the refused value; put the running one back.
    native_->config->rc_target_bitrate = current_kbps_;
    PELM_INFO(kLog, "encoder thread av1 bitrate update failed", {"bitrate_kbps", kbps},
              {"error", pelm_base::log::display(aom_error_text(rc))});
  }
}

I420View Av1Encoder::reconstruction() {
  if (!configured_ || !have_previous_) return {};
  aom_image_t picture{};
  if (aom_codec_control(&native_->context, AV1_GET_NEW_FRAME_IMAGE, &picture) != AOM_CODEC_OK) {
    return {};
  }
  if (picture.fmt != AOM_IMG_FMT_I420 || picture.d_w != width_ || picture.d_h != height_ ||
      picture.planes[AOM_PLANE_Y] == nullptr) {
    return {};
  }
  return I420View{picture.planes[AOM_PLANE_Y],
                  picture.planes[AOM_PLANE_U],
                  picture.planes[AOM_PLANE_V],
                  picture.stride[AOM_PLANE_Y],
                  picture.stride[AOM_PLANE_U],
                  picture.stride[AOM_PLANE_V],
                  picture.d_w,
                  picture.d_h};
}

void Av1Encoder::reset() {
  if (configured_) aom_codec_destroy(&native_->context);
  configured_ = false;
  width_ = 0;
  height_ = 0;
  force_key_frame_ = true;
  have_previous_ = false;
}

std::expected<EncodedFrame, EncodeError> Av1Encoder::encode_prepared_timed(
    std::uint32_t w, std::uint32_t h, std::uint64_t capture_us) {
  if (w < 1 || h < 1) return std::unexpected(EncodeError::invalid_dimensions());
  Native& n = *native_;
  if (!configured_ || width_ != w || height_ != h || !n.image_allocated || n.image.d_w != w ||
      n.image.d_h != h) {
    return std::unexpected(
        EncodeError::libaom("encoder is not configured and prepared for this frame size"));
  }

  const std::int64_t pts = pts_90khz(capture_us);
  const std::uint32_t duration = frame_duration(have_previous_, previous_capture_us_, capture_us);
  have_previous_ = true;
  previous_capture_us_ = capture_us;

  const auto encode_start = std::chrono::steady_clock::now();
  const aom_codec_err_t err = aom_codec_encode(&n.context, &n.image, pts, duration,
                                               force_key_frame_ ? AOM_EFLAG_FORCE_KF : 0);
  const std::uint64_t encode_us = micros_since(encode_start);
  if (err != AOM_CODEC_OK) {
    reset();
    return std::unexpected(EncodeError::libaom(aom_error_text(err)));
  }

  const auto drain_start = std::chrono::steady_clock::now();
  EncodedFrame frame;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&n.context, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT || pkt->data.frame.sz == 0) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    frame.data.insert(frame.data.end(), bytes, bytes + pkt->data.frame.sz);
    if (pkt->data.frame.flags & AOM_FRAME_IS_KEY) frame.key = true;
  }
  const std::uint64_t drain_us = micros_since(drain_start);
  if (frame.data.empty()) {
    reset();
    return std::unexpected(EncodeError::no_output());
  }
  frame.capture_us = capture_us;
  frame.frame_counter = frame_counter_++;
  frame.width = w;
  frame.height = h;
  frame.codec = Codec::Av1;
  frame.encode_us = encode_us;
  frame.drain_us = drain_us;
  if (frame.key) force_key_frame_ = false;
  return frame;
}

}  // namespace pelm_native::encode
