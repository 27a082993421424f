#include "pelm-media/src/audio/opus.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <utility>

namespace pelm_media::audio {

std::string OpusError::to_string() const {
  return kind_ == Kind::InvalidParam ? "opus invalid param: " + text_ : "opus error: " + text_;
}

std::expected<OpusEncoder, OpusError> OpusEncoder::create(std::uint32_t sample_rate,
                                                          std::uint16_t channels) {
  if (sample_rate != 8000 && sample_rate != 12000 && sample_rate != 16000 && sample_rate != 24000 &&
      sample_rate != 48000) {
    return std::unexpected(
        OpusError::invalid_param(fmt::format("unsupported sample_rate {}", sample_rate)));
  }
  if (channels != 1 && channels != 2) {
    return std::unexpected(
        OpusError::invalid_param(fmt::format("unsupported channel count {}", channels)));
  }
  int error = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(sample_rate), channels,
                                           OPUS_APPLICATION_AUDIO, &error);
  if (enc == nullptr || error != OPUS_OK) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return std::unexpected(OpusError::library(opus_strerror(error)));
  }
  OpusEncoder out(enc, sample_rate, channels);
  struct Ctl {
    int request;
    opus_int32 value;
  };
  const Ctl ctls[] = {
      {OPUS_SET_BITRATE_REQUEST, channels == 1 ? 32000 : 64000},
      {OPUS_SET_COMPLEXITY_REQUEST, 5},
      {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC},
      {OPUS_SET_INBAND_FEC_REQUEST, 0},
      {OPUS_SET_DTX_REQUEST, 0},
  };
  for (const Ctl& c : ctls) {
    const int r = opus_encoder_ctl(enc, c.request, c.value);
    if (r != OPUS_OK) {
      return std::unexpected(
          OpusError::library(fmt::format("ctl {}: {}", c.request, opus_strerror(r))));
    }
  }
  return out;
}

OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  if (this != &other) {
    if (enc_ != nullptr) opus_encoder_destroy(enc_);
    enc_ = std::exchange(other.enc_, nullptr);
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
  }
  return *this;
}

OpusEncoder::~OpusEncoder() {
  if (enc_ != nullptr) opus_encoder_destroy(enc_);
}

std::expected<std::size_t, OpusError> OpusEncoder::encode(std::span<const std::int16_t> pcm,
                                                          std::uint32_t frames,
                                                          std::span<std::uint8_t> out) {
  const std::size_t need = static_cast<std::size_t>(frames) * channels_;
  if (pcm.size() < need) {
    return std::unexpected(
        OpusError::invalid_param(fmt::format("pcm too short: have {} need {}", pcm.size(), need)));
  }
  const opus_int32 n = opus_encode(enc_, pcm.data(), static_cast<int>(frames), out.data(),
                                   static_cast<opus_int32>(out.size()));
  if (n < 0) return std::unexpected(OpusError::library(opus_strerror(n)));
  return static_cast<std::size_t>(n);
}

}  // namespace pelm_media::audio
