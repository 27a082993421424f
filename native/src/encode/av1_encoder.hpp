// The AV1 encoder over libaom: one encoder configured for real-time screen
// content at a constant bitrate, its configuration and its I420 input
// picture. It reconfigures for each frame size (threads and tiles from the
// pixel and CPU counts), changes the bitrate on request and turns one
// prepared picture into one EncodedFrame with 90 kHz timestamps. Any encode
// error resets it, so the next frame starts with a key frame.
//
// It sits in the native layer beside its libaom set-up so that both of its
// users build on the one encoder: the custom-video stream (through the media
// library's `encode` names) and the WebRTC track's encoder (webrtc/av1_codec).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelm-base/src/expected.hpp"
#include "pelm-core/src/encode/encoded_frame.hpp"

namespace pelm_native::encode {

using pelm_core::encode::Codec;
using pelm_core::encode::EncodedFrame;

class EncodeError {
 public:
  enum class Kind { InvalidDimensions, Libaom, NoOutput };

  static EncodeError invalid_dimensions() { return EncodeError(Kind::InvalidDimensions, {}); }
  static EncodeError libaom(std::string text) { return EncodeError(Kind::Libaom, std::move(text)); }
  static EncodeError no_output() { return EncodeError(Kind::NoOutput, {}); }

  Kind kind() const { return kind_; }
  // "invalid frame dimensions", "libaom error: <text>",
  // "encoder produced no output for this frame".
  std::string to_string() const;

 private:
  EncodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Threads and tiles for one frame size.
struct EncoderLayout {
  int threads = 1;
  int tile_rows_log2 = 0;
  int tile_columns_log2 = 0;
  int superblock_size = 2;  // 0: 64x64, 1: 128x128, 2: dynamic
  bool operator==(const EncoderLayout&) const = default;
};

// Threads and tiles by the frame's pixels and the processors: defined here so
// that the encoder benchmarks, which link another libaom, take the same layout.
inline EncoderLayout choose_layout(std::uint64_t pixels, long cpus) {
  if (pixels >= 2'073'600 && cpus >= 9) return {8, 2, 1, 0};
  if (pixels >= 230'400 && cpus >= 5) return {4, 1, 1, 2};
  if (pixels >= 57'600 && cpus >= 3) return {2, 1, 0, 2};
  return {1, 0, 0, 2};
}
// The number of online processors; 1 when it cannot be read.
long online_cpus();
// clamp(pixels / 420, 1000, 12000) x 1000 bit/s: the bitrate when none was asked for.
std::uint32_t default_bitrate_bps(std::uint64_t pixels);
// (bps + 500) / 1000, at least 1.
std::uint32_t kbps_for(std::uint32_t bps);
// capture_us at 90 kHz.
std::int64_t pts_90khz(std::uint64_t capture_us);
// The 90 kHz duration of the first frame after a (re)configuration: 1/30 s.
inline constexpr std::uint32_t kFirstFrameDuration = 3000;
// The 90 kHz duration of a frame after the previous one (at least 1, and 1
// when time did not move forward); kFirstFrameDuration without an earlier frame.
std::uint32_t frame_duration(bool have_previous, std::uint64_t previous_us,
                             std::uint64_t capture_us);

// Where the caller writes the picture.
struct I420Planes {
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  int stride_y = 0;
  int stride_u = 0;
  int stride_v = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A picture to read: the encoder's own picture of the frame it encoded last.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int stride_y = 0;
  int stride_u = 0;
  int stride_v = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  explicit operator bool() const { return y != nullptr; }
};

class Av1Encoder {
 public:
  // `requested_bps` 0: a default from the frame size.
  explicit Av1Encoder(std::uint32_t requested_bps);
  ~Av1Encoder();
  Av1Encoder(const Av1Encoder&) = delete;
  Av1Encoder& operator=(const Av1Encoder&) = delete;

  // Keeps the input picture when it has this size, else (re)allocates it.
  // Error: "aom_img_alloc returned NULL".
  std::expected<void, std::string> prepare_image(std::uint32_t width, std::uint32_t height);
  // Valid after prepare_image; null pointers without a picture.
  I420Planes planes();

  // (Re)initialises the encoder unless it is configured for this size.
  std::expected<void, std::string> ensure_configured(std::uint32_t width, std::uint32_t height);
  void set_target_bitrate(std::uint32_t bps);
  // Encodes the picture the caller filled.
  std::expected<EncodedFrame, EncodeError> encode_prepared_timed(std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint64_t capture_us);
  void request_key_frame() { force_key_frame_ = true; }
  // The picture a decoder shows after the last encoded frame (the encoder's
  // reconstruction), valid until the next encode or reconfiguration; empty
  // before a first encode or when the library gives none in 8-bit I420.
  I420View reconstruction();

  bool configured() const { return configured_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t requested_bps() const { return requested_bps_; }
  std::uint32_t current_kbps() const { return current_kbps_; }
  std::uint32_t frame_counter() const { return frame_counter_; }
  bool force_key_frame() const { return force_key_frame_; }
  const EncoderLayout& layout() const { return layout_; }
  // The configuration block, kept across reconfigurations (identity only).
  const void* config_block() const;

  // Tests only: the CPU count used for the layout (0: the machine's).
  void set_cpu_count_for_tests(long cpus) { cpus_override_ = cpus; }

 private:
  struct Native;
  void reset();

  std::unique_ptr<Native> native_;
  bool have_previous_ = false;
  std::uint64_t previous_capture_us_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t frame_counter_ = 1;
  std::uint32_t requested_bps_ = 0;
  std::uint32_t current_kbps_ = 0;
  bool configured_ = false;
  bool force_key_frame_ = true;
  EncoderLayout layout_;
  long cpus_override_ = 0;
};

}  // namespace pelm_native::encode
