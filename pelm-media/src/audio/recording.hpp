// A source of recorded system audio, and the packet it fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelm_media::audio::recording {

enum class SampleFormat : std::uint8_t {
  U8 = 0,
  S16 = 1,
  S24 = 2,
  S32 = 3,
  F32 = 4,
  Unknown = 5,
};

// 1, 2, 3, 4, 4 and 0 bytes.
std::uint32_t sample_size(SampleFormat format);

struct RecordedPacket {
  std::vector<std::uint8_t> bytes;  // the samples
  std::uint64_t timestamp_us = 0;   // 0 when unknown
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_frame = 0;
  SampleFormat format = SampleFormat::Unknown;
  std::uint32_t frames = 0;
};

struct Format {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_frame = 0;
  SampleFormat sample_format = SampleFormat::Unknown;
};

enum class RecordResult { Data, Nothing, Ended };

class RecordingSource {
 public:
  virtual ~RecordingSource() = default;
  virtual std::string backend_name() const = 0;
  virtual std::string device_name() const = 0;
  virtual Format format() const = 0;
  // Blocks up to 200 ms for audio; false when the source has ended.
  virtual bool wait() = 0;
  virtual RecordResult record(RecordedPacket& packet) = 0;
  // Discards queued audio.
  virtual void flush() = 0;
};

}  // namespace pelm_media::audio::recording
