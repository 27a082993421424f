#include "pelm-media/src/audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "pelm-base/src/log/log.hpp"

namespace pelm_media::audio {

namespace recording {

std::uint32_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      return 1;
    case SampleFormat::S16:
      return 2;
    case SampleFormat::S24:
      return 3;
    case SampleFormat::S32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::Unknown:
      return 0;
  }
  return 0;
}

}  // namespace recording

namespace {

std::int16_t clamp16(double v) {
  // Round to nearest, ties to even, then clamp.
  const double r = std::nearbyint(v);
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<std::int16_t>(r);
}

}  // namespace

std::size_t resample_pcm16(std::span<const std::int16_t> samples, std::size_t frames,
                           std::uint16_t channels, std::uint32_t from, std::uint32_t to,
                           std::vector<std::int16_t>& out) {
  if (frames == 0 || channels == 0 || from == 0 || to == 0) return 0;
  if (samples.size() < frames * channels) frames = samples.size() / channels;
  if (frames == 0) return 0;
  const std::uint64_t n64 = (static_cast<std::uint64_t>(frames) * to + from / 2) / from;
  const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(1, n64));
  out.reserve(out.size() + n * channels);
  if (frames == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::uint16_t c = 0; c < channels; ++c) out.push_back(samples[c]);
    }
    return n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(from) * static_cast<double>(i) / static_cast<double>(to);
    const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(p)), frames - 1);
    const std::size_t i1 = std::min(i0 + 1, frames - 1);
    const double f = p - static_cast<double>(i0);
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double a = samples[i0 * channels + c];
      const double b = samples[i1 * channels + c];
      out.push_back(clamp16(a + f * (b - a)));
    }
  }
  return n;
}

}  // namespace pelm_media::audio

namespace pelm_media::audio::convert {

namespace {

constexpr std::string_view kTarget = "pelm_media::audio::convert";

int format_number(recording::SampleFormat f) { return static_cast<int>(f); }

}  // namespace

std::int16_t to_s16(const std::uint8_t* p, std::uint32_t size, recording::SampleFormat format) {
  using recording::SampleFormat;
  switch (format) {
    case SampleFormat::U8:
      if (size < 1) return 0;
      return static_cast<std::int16_t>((static_cast<int>(p[0]) - 128) * 256);
    case SampleFormat::S16:
      if (size < 2) return 0;
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    case SampleFormat::S24:
      if (size < 3) return 0;
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[1] | (p[2] << 8)));
    case SampleFormat::S32:
      if (size < 4) return 0;
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | (p[3] << 8)));
    case SampleFormat::F32: {
      if (size < 4) return 0;
      float v = 0;
      std::memcpy(&v, p, 4);
      if (std::isnan(v)) v = 0.0f;
      const double x = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
      const double r = std::nearbyint(x);
      return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
    }
    case SampleFormat::Unknown:
      return 0;
  }
  return 0;
}

bool append_packet_frames(const recording::RecordedPacket& packet,
                          std::vector<CapturedAudio>& out) {
  if (packet.sample_rate == 0 || packet.channels == 0 || packet.frames == 0 ||
      packet.format == recording::SampleFormat::Unknown) {
    const std::string message = fmt::format(
        "system audio recording packet ignored: sample_rate={} channels={} frames={} format={}",
        packet.sample_rate, packet.channels, packet.frames, format_number(packet.format));
    PELM_INFO(kTarget, message);
    return false;
  }
  if (packet.bytes_per_frame == 0) {
    const std::string message = fmt::format(
        "system audio recording packet ignored: invalid frame layout channels={} "
        "bytes_per_frame={}",
        packet.channels, packet.bytes_per_frame);
    PELM_INFO(kTarget, message);
    return false;
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(packet.frames) * packet.bytes_per_frame;
  if (packet.bytes.size() < expected) {
    const std::string message =
        fmt::format("system audio recording packet ignored: bytes={} expected={}",
                    packet.bytes.size(), expected);
    PELM_INFO(kTarget, message);
    return false;
  }
  const std::uint32_t chunk = std::max<std::uint32_t>(1, packet.sample_rate / 50);
  const std::uint16_t out_channels = std::min<std::uint16_t>(packet.channels, 2);
  const std::uint32_t sample_bytes = packet.bytes_per_frame % packet.channels == 0
                                         ? packet.bytes_per_frame / packet.channels
                                         : recording::sample_size(packet.format);
  for (std::uint32_t m = 0; m < packet.frames; m += chunk) {
    const std::uint32_t frames = std::min(packet.frames - m, chunk);
    CapturedAudio block;
    block.sample_rate = packet.sample_rate;
    block.frames = frames;
    block.channels = out_channels;
    block.bits_per_sample = 16;
    block.timestamp_us =
        (packet.timestamp_us != 0 && m > 0)
            ? packet.timestamp_us + static_cast<std::uint64_t>(m) * 1000000 / packet.sample_rate
            : packet.timestamp_us;
    block.bytes.resize(static_cast<std::size_t>(frames) * out_channels * 2);
    for (std::uint32_t f = 0; f < frames; ++f) {
      const std::size_t frame_offset = static_cast<std::size_t>(m + f) * packet.bytes_per_frame;
      for (std::uint16_t c = 0; c < out_channels; ++c) {
        const std::size_t offset = frame_offset + static_cast<std::size_t>(c) * sample_bytes;
        const std::uint32_t available =
            offset >= frame_offset + packet.bytes_per_frame
                ? 0
                : std::min<std::uint32_t>(
                      sample_bytes,
                      static_cast<std::uint32_t>(frame_offset + packet.bytes_per_frame - offset));
        const std::int16_t v = to_s16(packet.bytes.data() + offset, available, packet.format);
        const std::size_t o = (static_cast<std::size_t>(f) * out_channels + c) * 2;
        block.bytes[o] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff);
        block.bytes[o + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
      }
    }
    out.push_back(std::move(block));
  }
  return true;
}

}  // namespace pelm_media::audio::convert
