#include "linux-host/test_doubles/fixture_audio.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

namespace linux_host::audio {

FixtureBackend::FixtureBackend(Script script) : script_(std::move(script)) {}

FixtureBackend::~FixtureBackend() { stop(); }

double FixtureBackend::tone(const Script& script, std::uint64_t frame, std::uint32_t channel) {
  const double t = static_cast<double>(frame) / script.format.sample_rate;
  const double a = channel == 0 ? script.amplitude : script.amplitude / 2;
  return a * std::sin(2.0 * std::numbers::pi * script.tone_hz * t);
}

void FixtureBackend::start(CaptureSink& sink) {
  std::lock_guard lock(mutex_);
  stop_ = false;
  thread_ = std::thread([this, &sink] { run(sink); });
}

void FixtureBackend::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

void put_sample(std::uint8_t* out, const StreamFormat& f, double v) {
  const std::uint32_t bytes = (f.bits_per_channel + 7) / 8;
  if (f.kind == SampleKind::Float && bytes == 4) {
    const float x = static_cast<float>(v);
    std::memcpy(out, &x, 4);
    return;
  }
  if (f.kind == SampleKind::SignedInteger) {
    const double scale = std::ldexp(1.0, static_cast<int>(bytes * 8 - 1)) - 1.0;
    const std::int64_t x = std::llround(v * scale);
    for (std::uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * i));
    return;
  }
  std::memset(out, 0x5a, bytes);
}

}  // namespace

void FixtureBackend::run(CaptureSink& sink) {
  const Script& s = script_;
  auto wait_for = [&](std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [&] { return stop_; });
  };
  if (s.start_delay.count() > 0 && !wait_for(s.start_delay)) return;
  if (s.never_start) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stop_; });
    return;
  }
  sink.start_done(s.start_error);
  if (!s.start_error.empty()) return;
  while (s.gate && !s.gate->load()) {
    if (!wait_for(std::chrono::milliseconds(1))) return;
  }

  const StreamFormat& f = s.format;
  const std::uint32_t sample_bytes = (f.bits_per_channel + 7) / 8;
  const std::uint32_t n = s.frames_per_buffer;
  const std::uint32_t planes = s.planar ? f.channels : 1;
  const std::uint32_t per_plane = s.planar ? 1 : f.channels;
  std::vector<std::vector<std::uint8_t>> data(
      planes, std::vector<std::uint8_t>(n * per_plane * sample_bytes));
  std::vector<Buffer> buffers(planes);
  const auto period = std::chrono::nanoseconds(
      static_cast<std::int64_t>(1e9 * static_cast<double>(n) / f.sample_rate));
  auto next = std::chrono::steady_clock::now();
  std::uint64_t frame = 0;
  for (std::size_t i = 0; i < s.buffers; ++i) {
    for (std::uint32_t p = 0; p < planes; ++p) {
      for (std::uint32_t k = 0; k < n; ++k) {
        for (std::uint32_t c = 0; c < per_plane; ++c) {
          const std::uint32_t channel = s.planar ? p : c;
          put_sample(&data[p][(k * per_plane + c) * sample_bytes], f, tone(s, frame + k, channel));
        }
      }
      buffers[p] = Buffer{data[p].data(), data[p].size(), per_plane};
    }
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    sink.deliver(f, buffers, n);
    frame += n;
    if (s.paced) {
      next += period;
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [&] { return stop_; })) return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
  }
  sink.stopped(s.stop_error);
}

}  // namespace linux_host::audio
