#include "linux-host/facilities/pulseaudio/capture_backend.hpp"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace linux_host::audio {

// -- PulseAudio ---------------------------------------------------------------

struct PulseMonitorBackend::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  CaptureSink* sink = nullptr;
  bool start_reported = false;  // guarded by the loop's lock
  bool stopping = false;        // guarded by the loop's lock

  // With the loop's lock held.
  void end(const std::string& error) {
    if (stopping || sink == nullptr) return;
    if (!start_reported) {
      start_reported = true;
      sink->start_done(error.empty() ? std::string("PulseAudio stream failed") : error);
    } else {
      sink->stopped(error);
    }
    stopping = true;
  }

  std::string context_error() const {
    return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context));
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<State*>(ud);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        if (!self->start_reported && !self->stopping) {
          self->start_reported = true;
          self->sink->start_done({});
        }
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        self->end(self->context_error());
        break;
      default:
        break;
    }
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<State*>(ud);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      // A hole (no data for a stretch) is dropped, as silence would be.
      if (data != nullptr && !self->stopping) {
        StreamFormat format;  // float32, 48 kHz, stereo
        const Buffer buffer{data, bytes, 2};
        self->sink->deliver(format, std::span<const Buffer>(&buffer, 1),
                            static_cast<std::uint32_t>(bytes / 8));
      }
      pa_stream_drop(s);
    }
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<State*>(ud);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        if (self->stopping) return;
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = 48000;
        spec.channels = 2;
        self->stream = pa_stream_new(c, "system audio", &spec, nullptr);
        if (self->stream == nullptr) {
          self->end(self->context_error());
          return;
        }
        pa_stream_set_state_callback(self->stream, &State::on_stream_state, self);
        pa_stream_set_read_callback(self->stream, &State::on_read, self);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = 48000 * 8 / 100;  // 10 ms
        if (pa_stream_connect_record(self->stream, "@DEFAULT_MONITOR@", &attr,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
          self->end(self->context_error());
        }
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->end(self->context_error());
        break;
      default:
        break;
    }
  }
};

PulseMonitorBackend::PulseMonitorBackend() : state_(std::make_unique<State>()) {}

PulseMonitorBackend::~PulseMonitorBackend() { stop(); }

void PulseMonitorBackend::start(CaptureSink& sink) {
  State& s = *state_;
  s.sink = &sink;
  s.loop = pa_threaded_mainloop_new();
  if (s.loop == nullptr) {
    sink.start_done("PulseAudio: cannot create the main loop");
    return;
  }
  s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "ZedeVIV");
  if (s.context == nullptr) {
    sink.start_done("PulseAudio: cannot create a context");
    return;
  }
  pa_context_set_state_callback(s.context, &State::on_context_state, &s);
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    s.start_reported = true;
    sink.start_done(s.context_error());
    return;
  }
  if (pa_threaded_mainloop_start(s.loop) < 0) {
    s.start_reported = true;
    sink.start_done("PulseAudio: cannot start the main loop");
  }
}

void PulseMonitorBackend::stop() {
  State& s = *state_;
  if (s.loop == nullptr) return;
  pa_threaded_mainloop_lock(s.loop);
  s.stopping = true;
  if (s.stream != nullptr) {
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
  }
  if (s.context != nullptr) {
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
    s.context = nullptr;
  }
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  s.loop = nullptr;
  s.sink = nullptr;
}

#ifdef PELM_TEST_HOOKS
// -- fixture ------------------------------------------------------------------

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
#endif  // PELM_TEST_HOOKS

// -- selection ----------------------------------------------------------------

#ifdef PELM_TEST_HOOKS
namespace {

std::mutex g_mutex;
std::function<std::unique_ptr<CaptureBackend>()> g_factory;

}  // namespace
#endif

std::unique_ptr<CaptureBackend> create_backend() {
#ifdef PELM_TEST_HOOKS
  {
    std::lock_guard lock(g_mutex);
    if (g_factory) return g_factory();
  }
#endif
  return std::make_unique<PulseMonitorBackend>();
}

#ifdef PELM_TEST_HOOKS
void set_backend_factory_for_tests(std::function<std::unique_ptr<CaptureBackend>()> factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}
#endif

}  // namespace linux_host::audio
