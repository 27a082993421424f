#include "pelm-media/src/audio/sck.hpp"

#include <cstring>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-media/src/audio/native_sck_audio.h"

namespace pelm_media::audio::sck {

namespace {

constexpr std::uint32_t kReadFrames = 4800;

void log_native_line(void*, const char* line) {
  if (line == nullptr) return;
  const std::string text = pelm_base::text::to_utf8_lossy(line);
  PELM_INFO("pelm_media::audio::sck", text);
}

int32_t cancel_when_stopped(void* user_data) {
  return static_cast<const std::atomic<bool>*>(user_data)->load() ? 1 : 0;
}

}  // namespace

std::unique_ptr<SckRecordingSource> SckRecordingSource::open(const std::atomic<bool>& stop) {
  pelm_sck_audio* handle = pelm_sck_audio_create(&log_native_line, nullptr);
  if (handle == nullptr) {
    PELM_INFO("pelm_media::audio::sck", "pelm_sck_audio_create failed");
    return nullptr;
  }
  if (pelm_sck_audio_start(handle, 20000, &cancel_when_stopped,
                           const_cast<std::atomic<bool>*>(&stop)) == 0) {
    pelm_sck_audio_release(handle);
    return nullptr;
  }
  return std::unique_ptr<SckRecordingSource>(new SckRecordingSource(handle));
}

SckRecordingSource::SckRecordingSource(pelm_sck_audio* handle)
    : handle_(handle), buffer_(static_cast<std::size_t>(kReadFrames) * 2) {}

SckRecordingSource::~SckRecordingSource() { pelm_sck_audio_release(handle_); }

recording::Format SckRecordingSource::format() const {
  return recording::Format{48000, 2, 32, 8, recording::SampleFormat::F32};
}

bool SckRecordingSource::wait() { return pelm_sck_audio_wait(handle_, 200) != 0; }

recording::RecordResult SckRecordingSource::record(recording::RecordedPacket& packet) {
  std::uint32_t frames = 0;
  std::int32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t timestamp = 0;
  const int32_t r = pelm_sck_audio_read(handle_, buffer_.data(), kReadFrames, &frames, &rate,
                                        &channels, &timestamp);
  if (r == 0) return recording::RecordResult::Nothing;
  if (r < 0) return recording::RecordResult::Ended;
  packet.frames = frames;
  packet.channels = channels;
  packet.sample_rate = rate > 0 ? static_cast<std::uint32_t>(rate) : 0;
  packet.timestamp_us = timestamp;
  packet.bits_per_sample = 32;
  packet.bytes_per_frame = static_cast<std::uint16_t>(channels * 4);
  packet.format = recording::SampleFormat::F32;
  const std::size_t n = static_cast<std::size_t>(frames) * channels * sizeof(float);
  packet.bytes.resize(n);
  std::memcpy(packet.bytes.data(), buffer_.data(), n);
  return recording::RecordResult::Data;
}

void SckRecordingSource::flush() { pelm_sck_audio_flush(handle_); }

}  // namespace pelm_media::audio::sck
