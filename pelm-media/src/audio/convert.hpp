// Conversion of recorded packets into 20 ms blocks of interleaved signed
// 16-bit PCM (at most two channels), and linear resampling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pelm-media/src/audio/recording.hpp"

namespace pelm_media::audio {

struct CapturedAudio {
  std::vector<std::uint8_t> bytes;  // interleaved s16 little-endian
  std::uint64_t timestamp_us = 0;   // 0 when unknown
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
  std::uint16_t channels = 0;  // 1 or 2
  std::uint16_t bits_per_sample = 16;
};

// Resamples `frames` frames of `channels` interleaved samples from `from` Hz
// to `to` Hz by linear interpolation, appending to `out`; the number of
// output frames (0 when any argument is 0).
std::size_t resample_pcm16(std::span<const std::int16_t> samples, std::size_t frames,
                           std::uint16_t channels, std::uint32_t from, std::uint32_t to,
                           std::vector<std::int16_t>& out);

}  // namespace pelm_media::audio

namespace pelm_media::audio::convert {

// Cuts the packet into 20 ms blocks and appends them; false (with the reason
// logged) when the packet is ignored.
bool append_packet_frames(const recording::RecordedPacket& packet, std::vector<CapturedAudio>& out);

// One sample as signed 16-bit from its format's bytes (`size` of them).
std::int16_t to_s16(const std::uint8_t* p, std::uint32_t size, recording::SampleFormat format);

}  // namespace pelm_media::audio::convert
