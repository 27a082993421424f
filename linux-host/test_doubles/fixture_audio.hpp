// A system-audio stream that generates a tone in any layout the platform can
// deliver, with a scripted start and end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "linux-host/facilities/pulseaudio/capture_backend.hpp"

namespace linux_host::audio {

class FixtureBackend final : public CaptureBackend {
 public:
  struct Script {
    std::string start_error;   // not empty: the start fails with it
    bool never_start = false;  // start_done never comes
    std::chrono::milliseconds start_delay{0};
    StreamFormat format;
    bool planar = false;
    std::uint32_t frames_per_buffer = 480;
    // Buffers to deliver; then the stream ends by itself with `stop_error`
    // (unless it is the maximum, which delivers until stopped).
    std::size_t buffers = std::numeric_limits<std::size_t>::max();
    std::string stop_error = "fixture stream ended";
    bool paced = true;  // one buffer per its duration; false: as fast as possible
    double tone_hz = 440.0;
    double amplitude = 0.5;
    // When set, nothing is delivered until it holds true (the start is
    // reported at once): a test lets the stream flow when it is ready.
    std::shared_ptr<std::atomic<bool>> gate;
  };

  explicit FixtureBackend(Script script);
  ~FixtureBackend() override;
  void start(CaptureSink& sink) override;
  void stop() override;

  // Sample value `frame` of channel `channel` in the tone (before the
  // format's conversion): amplitude x sin(2 pi f t), the right channel at
  // half the amplitude.
  static double tone(const Script& script, std::uint64_t frame, std::uint32_t channel);

 private:
  void run(CaptureSink& sink);
  Script script_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace linux_host::audio
