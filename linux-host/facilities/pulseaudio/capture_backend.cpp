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
  // Guarded by the loop's lock: PulseAudio's own (pa_threaded_mainloop_lock,
  // also held while its callbacks run), which the thread-safety annotations
  // cannot name, so the rule stays written here.
  bool start_reported = false;
  bool stopping = false;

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
