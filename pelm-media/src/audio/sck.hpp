// The recording source over the native system-audio capture: 48 kHz stereo
// 32-bit float.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "pelm-media/src/audio/recording.hpp"

struct pelm_sck_audio;

namespace pelm_media::audio::sck {

class SckRecordingSource final : public recording::RecordingSource {
 public:
  // Creates and starts the capture (up to 20 s; `stop` cancels the start).
  // Nothing when either fails, with the reason logged.
  static std::unique_ptr<SckRecordingSource> open(const std::atomic<bool>& stop);
  ~SckRecordingSource() override;
  SckRecordingSource(const SckRecordingSource&) = delete;
  SckRecordingSource& operator=(const SckRecordingSource&) = delete;

  std::string backend_name() const override { return "screencapturekit"; }
  std::string device_name() const override { return "ScreenCaptureKit system output"; }
  recording::Format format() const override;
  bool wait() override;
  recording::RecordResult record(recording::RecordedPacket& packet) override;
  void flush() override;

 private:
  explicit SckRecordingSource(pelm_sck_audio* handle);
  pelm_sck_audio* handle_;
  std::vector<float> buffer_;  // 4800 frames of 2 channels
};

}  // namespace pelm_media::audio::sck
