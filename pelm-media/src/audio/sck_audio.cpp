// The system-audio capture core: the start with its time limit and cancel,
// the conversion of each delivered buffer into an interleaved float packet,
// the bounded queue, and the statistics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linux-host/facilities/pulseaudio/capture_backend.hpp"
#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-media/src/audio/native_sck_audio.h"

namespace {

constexpr std::size_t kQueueLimit = 64;

struct Packet {
  std::vector<float> samples;
  std::uint32_t frames = 0;
  std::int32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t timestamp_us = 0;
};

std::uint64_t steady_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

class Output;

}  // namespace

struct pelm_sck_audio {
  pelm_base::Mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> stopped{false};
  bool start_done PELM_GUARDED_BY(mutex) = false;
  bool start_failed PELM_GUARDED_BY(mutex) = false;
  std::string error_text PELM_GUARDED_BY(mutex);
  std::unique_ptr<Output> output;
  std::deque<Packet> queue PELM_GUARDED_BY(mutex);
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;
  std::uint64_t non_silent = 0;
  float peak = 0.0f;
  std::uint64_t dropped = 0;
  void (*log_cb)(void*, const char*) = nullptr;
  void* log_ud = nullptr;

  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (log_cb == nullptr) return;
    char buf[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    log_cb(log_ud, buf);
  }
};

namespace {

// The stream's output and delegate: receives the backend's events.
class Output final : public linux_host::audio::CaptureSink {
 public:
  explicit Output(pelm_sck_audio* audio)
      : audio_(audio), backend_(linux_host::audio::create_backend()) {}

  void start() { backend_->start(*this); }

  // Ends the stream; no callback runs once this returns.
  void stop() {
    audio_.load()->stopped = true;
    audio_.load()->cv.notify_all();
    auto done = std::async(std::launch::async, [this] { backend_->stop(); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      audio_.load()->log("ScreenCaptureKit audio stop timed out");
    }
    // Waited for in any case, so that no delivery runs after the release.
    done.wait();
    audio_ = nullptr;
  }

  void start_done(const std::string& error) override {
    pelm_sck_audio* audio = audio_.load();
    if (audio == nullptr) return;
    complete_start(
        audio, audio->stopped ? std::string("ScreenCaptureKit audio start was cancelled") : error);
  }

  void deliver(const linux_host::audio::StreamFormat& format,
               std::span<const linux_host::audio::Buffer> buffers, std::uint32_t frames) override {
    pelm_sck_audio* audio = audio_.load();
    if (audio == nullptr || audio->stopped) return;
    using linux_host::audio::SampleKind;
    const std::uint32_t sample_size = (format.bits_per_channel + 7) / 8;
    if (!format.linear_pcm || frames < 1 || format.channels < 1 || sample_size == 0 ||
        (format.kind != SampleKind::Float && format.kind != SampleKind::SignedInteger)) {
      return;
    }
    const std::uint32_t out_channels = std::min<std::uint32_t>(format.channels, 2);
    Packet packet;
    packet.frames = frames;
    packet.channels = static_cast<std::uint16_t>(out_channels);
    packet.sample_rate = static_cast<std::int32_t>(std::lround(format.sample_rate));
    packet.timestamp_us = steady_micros();
    packet.samples.assign(static_cast<std::size_t>(frames) * out_channels, 0.0f);
    float peak = 0.0f;
    for (std::uint32_t c = 0; c < out_channels; ++c) {
      // The buffer that holds channel c, and c's place in it.
      const linux_host::audio::Buffer* holder = nullptr;
      std::uint32_t first = 0;
      for (const auto& b : buffers) {
        if (c < first + b.channels) {
          holder = &b;
          break;
        }
        first += b.channels;
      }
      if (holder == nullptr || holder->data == nullptr || holder->channels == 0) continue;
      const auto* bytes = static_cast<const std::uint8_t*>(holder->data);
      for (std::uint32_t f = 0; f < frames; ++f) {
        const std::size_t offset =
            (static_cast<std::size_t>(f) * holder->channels + (c - first)) * sample_size;
        float v = 0.0f;
        if (offset + sample_size <= holder->bytes) {
          v = read_sample(bytes + offset, format.kind, sample_size);
        }
        v = std::clamp(v, -1.0f, 1.0f);
        peak = std::max(peak, std::fabs(v));
        packet.samples[static_cast<std::size_t>(f) * out_channels + c] = v;
      }
    }
    std::uint64_t packets = 0;
    {
      pelm_base::MutexLock lock(audio->mutex);
      while (audio->queue.size() >= kQueueLimit) {
        audio->queue.pop_front();
        ++audio->dropped;
      }
      audio->frames += frames;
      if (peak > 0.0001f) ++audio->non_silent;
      audio->peak = std::max(audio->peak, peak);
      packets = ++audio->packets;
      audio->queue.push_back(std::move(packet));
    }
    audio->cv.notify_one();
    if (packets == 1 || packets % 250 == 0) {
      std::uint64_t f = 0, n = 0, d = 0;
      float p = 0;
      {
        pelm_base::MutexLock lock(audio->mutex);
        f = audio->frames;
        n = audio->non_silent;
        d = audio->dropped;
        p = audio->peak;
      }
      audio->log(
          "ScreenCaptureKit system audio packets=%llu frames=%llu non_silent_packets=%llu "
          "peak=%.4f dropped=%llu",
          static_cast<unsigned long long>(packets), static_cast<unsigned long long>(f),
          static_cast<unsigned long long>(n), static_cast<double>(p),
          static_cast<unsigned long long>(d));
    }
  }

  void stopped(const std::string& error) override {
    pelm_sck_audio* audio = audio_.load();
    if (audio == nullptr || audio->stopped) return;
    {
      pelm_base::MutexLock lock(audio->mutex);
      audio->start_failed = true;
      audio->error_text = error.empty() ? "ScreenCaptureKit audio stream stopped" : error;
      audio->stopped = true;
    }
    audio->cv.notify_all();
  }

 private:
  static void complete_start(pelm_sck_audio* audio, const std::string& error) {
    {
      pelm_base::MutexLock lock(audio->mutex);
      audio->start_failed = !error.empty();
      audio->error_text = error;
      audio->start_done = true;
    }
    audio->cv.notify_all();
  }

  static float read_sample(const std::uint8_t* p, linux_host::audio::SampleKind kind,
                           std::uint32_t size) {
    using linux_host::audio::SampleKind;
    if (kind == SampleKind::Float && size == 4) {
      float v = 0;
      std::memcpy(&v, p, 4);
      return std::isfinite(v) ? v : 0.0f;
    }
    if (kind == SampleKind::SignedInteger && size == 2) {
      std::int16_t v = 0;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    if (kind == SampleKind::SignedInteger && size == 4) {
      std::int32_t v = 0;
      std::memcpy(&v, p, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    return 0.0f;
  }

  std::atomic<pelm_sck_audio*> audio_;
  std::unique_ptr<linux_host::audio::CaptureBackend> backend_;
};

}  // namespace

extern "C" {

pelm_sck_audio* pelm_sck_audio_create(void (*log)(void* user_data, const char* line),
                                      void* user_data) {
  auto* audio = new (std::nothrow) pelm_sck_audio();
  if (audio == nullptr) return nullptr;
  audio->log_cb = log;
  audio->log_ud = user_data;
  return audio;
}

int32_t pelm_sck_audio_start(pelm_sck_audio* audio, uint32_t timeout_ms,
                             int32_t (*cancel)(void* user_data), void* cancel_user_data) {
  if (audio == nullptr) return 0;
  try {
    if (!audio->output) {
      audio->output = std::make_unique<Output>(audio);
      audio->output->start();
    }
    bool ok = false;
    std::string error;
    {
      pelm_base::MutexLock lock(audio->mutex);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!audio->start_done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(200));
        lock.wait_for(audio->cv, slice);
        if (audio->stopped || audio->start_done) break;
        if (cancel != nullptr) {
          lock.unlock();
          const bool cancelled = cancel(cancel_user_data) != 0;
          lock.lock();
          if (cancelled) break;
        }
      }
      ok = audio->start_done && !audio->start_failed;
      error = audio->error_text;
    }
    if (ok) {
      audio->log("ScreenCaptureKit system audio opened: sample_rate=48000 channels=2");
      return 1;
    }
    audio->log("ScreenCaptureKit system audio open failed: %s",
               error.empty() ? "start timed out or was cancelled" : error.c_str());
    return 0;
  } catch (...) {
    std::fprintf(stderr,
                 "pelm native audio: exception in pelm_sck_audio_start \xe2\x80\x94 aborting\n");
    std::abort();
  }
}

int32_t pelm_sck_audio_wait(pelm_sck_audio* audio, uint32_t timeout_ms) {
  if (audio == nullptr) return 0;
  pelm_base::MutexLock lock(audio->mutex);
  lock.wait_for(
      audio->cv, std::chrono::milliseconds(timeout_ms),
      [&]() PELM_REQUIRES(audio->mutex) { return !audio->queue.empty() || audio->stopped; });
  return (audio->stopped && audio->queue.empty()) ? 0 : 1;
}

int32_t pelm_sck_audio_read(pelm_sck_audio* audio, float* buffer, uint32_t max_frames,
                            uint32_t* out_frames, int32_t* out_sample_rate, uint16_t* out_channels,
                            uint64_t* out_timestamp_us) {
  if (out_frames) *out_frames = 0;
  if (out_sample_rate) *out_sample_rate = 0;
  if (out_channels) *out_channels = 0;
  if (out_timestamp_us) *out_timestamp_us = 0;
  if (audio == nullptr || buffer == nullptr) return -1;
  Packet packet;
  {
    pelm_base::MutexLock lock(audio->mutex);
    if (audio->queue.empty()) return audio->stopped ? -1 : 0;
    packet = std::move(audio->queue.front());
    audio->queue.pop_front();
  }
  const std::uint32_t n = std::min(max_frames, packet.frames);
  std::memcpy(buffer, packet.samples.data(),
              static_cast<std::size_t>(n) * packet.channels * sizeof(float));
  if (out_frames) *out_frames = n;
  if (out_sample_rate) *out_sample_rate = packet.sample_rate;
  if (out_channels) *out_channels = packet.channels;
  if (out_timestamp_us) *out_timestamp_us = packet.timestamp_us;
  return 1;
}

void pelm_sck_audio_flush(pelm_sck_audio* audio) {
  if (audio == nullptr) return;
  pelm_base::MutexLock lock(audio->mutex);
  audio->queue.clear();
}

void pelm_sck_audio_stop(pelm_sck_audio* audio) {
  if (audio == nullptr) return;
  try {
    audio->stopped = true;
    audio->cv.notify_all();
    if (!audio->output) return;
    audio->output->stop();
    audio->output.reset();
    std::uint64_t packets = 0, frames = 0, non_silent = 0, dropped = 0;
    float peak = 0;
    {
      pelm_base::MutexLock lock(audio->mutex);
      packets = audio->packets;
      frames = audio->frames;
      non_silent = audio->non_silent;
      dropped = audio->dropped;
      peak = audio->peak;
    }
    audio->log(
        "ScreenCaptureKit system audio closed: packets=%llu frames=%llu non_silent_packets=%llu "
        "peak=%.4f dropped=%llu",
        static_cast<unsigned long long>(packets), static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(non_silent), static_cast<double>(peak),
        static_cast<unsigned long long>(dropped));
  } catch (...) {
    std::fprintf(stderr,
                 "pelm native audio: exception in pelm_sck_audio_stop \xe2\x80\x94 aborting\n");
    std::abort();
  }
}

void pelm_sck_audio_release(pelm_sck_audio* audio) {
  if (audio == nullptr) return;
  pelm_sck_audio_stop(audio);
  delete audio;
}

}  // extern "C"
