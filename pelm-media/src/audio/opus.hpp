// An Opus encoder for system audio: 20 ms frames of signed 16-bit PCM at an
// Opus rate, music mode, no forward error correction or silence gating.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pelm-base/src/expected.hpp"

struct OpusEncoder;

namespace pelm_media::audio {

class OpusError {
 public:
  enum class Kind { InvalidParam, Library };
  static OpusError invalid_param(std::string text) {
    return OpusError(Kind::InvalidParam, std::move(text));
  }
  static OpusError library(std::string text) { return OpusError(Kind::Library, std::move(text)); }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "opus invalid param: <text>", "opus error: <text>".
  std::string to_string() const;

 private:
  OpusError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class OpusEncoder {
 public:
  // The rate must be 8000, 12000, 16000, 24000 or 48000 and the channels 1
  // or 2; 32000 bit/s for one channel, 64000 for two.
  static std::expected<OpusEncoder, OpusError> create(std::uint32_t sample_rate,
                                                      std::uint16_t channels);
  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder();

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }

  // Encodes `frames` frames of interleaved samples into `out`; the packet's
  // length (0: nothing to send), or an error ("pcm too short", the
  // library's error).
  std::expected<std::size_t, OpusError> encode(std::span<const std::int16_t> pcm,
                                               std::uint32_t frames, std::span<std::uint8_t> out);

 private:
  OpusEncoder(::OpusEncoder* enc, std::uint32_t rate, std::uint16_t channels)
      : enc_(enc), sample_rate_(rate), channels_(channels) {}
  ::OpusEncoder* enc_ = nullptr;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

}  // namespace pelm_media::audio
