// One screen frame from capture to AV1, and one 20 ms block of system audio
// to Opus, as the custom-video session does them.
//
//   pelm_capture_audio_bench                 # starts a private Xvfb at 1920x1080
//   pelm_capture_audio_bench --benchmark_filter=Scene   # the capture thread per scene
//
// Capture runs the synchronous desktop capturer over the library's X11
// capturer on that server (skipped when Xvfb cannot start); between frames a
// window-sized rectangle moves so that the encoder always has work.
// Conversion is the library's libyuv BGRA to I420 into the encoder's own
// picture; encoding is the stream's AV1 encoder at its 2 Mbit/s start
// target.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "native/src/capture/pelm_capture.h"
#include "pelm-media/src/audio/convert.hpp"
#include "pelm-media/src/audio/opus.hpp"
#include "pelm-media/src/capture/capture.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
#include "pelm-media/src/encode/screen_picture.hpp"
// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace {

using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The private server, started once for all capture benchmarks.
struct Screen {
  std::optional<XvfbServer> server;
  std::optional<DisplayEnv> env;
  Display* painter = nullptr;
  std::string why;
  int step = 0;

  static Screen& get() {
    static Screen* s = [] {
      auto* s = new Screen();
      s->server = XvfbServer::start(kWidth, kHeight, &s->why);
      if (s->server) {
        s->env.emplace(s->server->display_name());
        linux_host::session::replace_for_tests([&](auto& f) {
          f.displays =
              std::make_shared<linux_host::display::X11Displays>(s->server->display_name());
        });
        s->painter = XOpenDisplay(s->server->display_name().c_str());
        // The server must not outlive the program.
        std::atexit(&Screen::shut_down);
      }
      return s;
    }();
    return *s;
  }

  static void shut_down() {
    Screen& s = get();
    if (s.painter != nullptr) XCloseDisplay(s.painter);
    s.painter = nullptr;
    linux_host::session::replace_for_tests([&](auto& f) { f.displays = nullptr; });
    s.env.reset();
    s.server.reset();
  }

  // Moves a 600x400 rectangle of changing grey over a striped desktop.
  void change() {
    if (painter == nullptr) return;
    const Window root = DefaultRootWindow(painter);
    GC gc = DefaultGC(painter, DefaultScreen(painter));
    if (step == 0) {
      for (int x = 0; x < kWidth; x += 64) {
        XSetForeground(painter, gc, static_cast<unsigned long>(0x203040 + x * 37));
        XFillRectangle(painter, root, gc, x, 0, 32, kHeight);
      }
    }
    ++step;
    XSetForeground(painter, gc, static_cast<unsigned long>((step * 7919) & 0xffffff));
    XFillRectangle(painter, root, gc, (step * 37) % (kWidth - 600), (step * 23) % (kHeight - 400),
                   600, 400);
    XSync(painter, False);
  }
};

struct Sink {
  pelm_media::encode::Av1Encoder* encoder = nullptr;
  bool convert = false;
  std::uint64_t bytes = 0;
  bool ok = true;
  std::uint64_t t_us = 0;
};

pelm_capture_callbacks sink_table(Sink* sink) {
  pelm_capture_callbacks t{};
  t.on_frame = [](void* ud, pelm_capture_frame* f) {
    auto* s = static_cast<Sink*>(ud);
    const auto w = static_cast<std::uint32_t>(pelm_capture_frame_width(f));
    const auto h = static_cast<std::uint32_t>(pelm_capture_frame_height(f));
    if (s->encoder != nullptr) {
      if (!s->encoder->prepare_image(w, h) || !s->encoder->ensure_configured(w, h)) s->ok = false;
      const auto p = s->encoder->planes();
      if (pelm_bgra_to_i420(pelm_capture_frame_data(f), pelm_capture_frame_stride(f), p.y,
                            p.stride_y, p.u, p.stride_u, p.v, p.stride_v,
                            static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)) != 0) {
        s->ok = false;
      }
      pelm_capture_frame_release(f);
      s->t_us += 33'333;
      auto encoded = s->encoder->encode_prepared_timed(w, h, s->t_us);
      if (encoded) {
        s->bytes += encoded->data.size();
      } else {
        s->ok = false;
      }
      return;
    }
    pelm_capture_frame_release(f);
  };
  t.on_failure = [](void* ud, int32_t) { static_cast<Sink*>(ud)->ok = false; };
  t.user_data = sink;
  return t;
}

void run_capture(benchmark::State& state, bool encode) {
  Screen& screen = Screen::get();
  if (!screen.server) {
    state.SkipWithError(("no X server: " + screen.why).c_str());
    return;
  }
  pelm_media::encode::Av1Encoder encoder(2'000'000);
  Sink sink;
  if (encode) sink.encoder = &encoder;
  const auto table = sink_table(&sink);
  pelm_desktop_capturer* capturer = pelm_desktop_capturer_create(&table, nullptr);
  if (capturer == nullptr) {
    state.SkipWithError("no capturer");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    screen.change();
    state.ResumeTiming();
    pelm_desktop_capturer_capture_frame(capturer);
  }
  pelm_desktop_capturer_release(capturer);
  if (!sink.ok) state.SkipWithError("a capture or encode failed");
  state.counters["av1_bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(sink.bytes) / static_cast<double>(state.iterations()));
}

void BM_Capture1080p(benchmark::State& state) { run_capture(state, false); }
void BM_CaptureConvertEncode1080p(benchmark::State& state) { run_capture(state, true); }
BENCHMARK(BM_Capture1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond);

// The conversion alone, from a BGRA frame in memory.
void BM_ConvertBgraToI420_1080p(benchmark::State& state) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelm_bgra_to_i420(bgra.data(), kWidth * 4, y.data(), kWidth, u.data(),
                                               kWidth / 2, v.data(), kWidth / 2, kWidth, kHeight));
  }
}
BENCHMARK(BM_ConvertBgraToI420_1080p)->Unit(benchmark::kMillisecond);

// One 20 ms frame of a stereo 48 kHz tone through the Opus encoder (64 kbit/s).
void BM_OpusEncode20ms(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  auto encoder = pelm_media::audio::OpusEncoder::create(48000, channels);
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  std::vector<std::int16_t> pcm(960 * channels);
  std::vector<std::uint8_t> out(4000);
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < 960; ++i) {
      const double t = static_cast<double>(frame * 960 + static_cast<int>(i)) / 48000.0;
      for (std::uint16_t c = 0; c < channels; ++c) {
        pcm[i * channels + c] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
      }
    }
    ++frame;
    state.ResumeTiming();
    benchmark::DoNotOptimize(encoder->encode(pcm, 960, out));
  }
}
BENCHMARK(BM_OpusEncode20ms)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A 20 ms float packet cut into a block and brought from 44.1 to 48 kHz.
void BM_AudioBlockAndResample20ms(benchmark::State& state) {
  pelm_media::audio::recording::RecordedPacket packet;
  packet.sample_rate = 44100;
  packet.channels = 2;
  packet.frames = 882;
  packet.bits_per_sample = 32;
  packet.bytes_per_frame = 8;
  packet.format = pelm_media::audio::recording::SampleFormat::F32;
  packet.bytes.resize(882 * 8);
  for (std::size_t i = 0; i < 882 * 2; ++i) {
    const float v = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.05));
    std::memcpy(packet.bytes.data() + i * 4, &v, 4);
  }
  std::vector<pelm_media::audio::CapturedAudio> blocks;
  std::vector<std::int16_t> samples(882 * 2), out;
  for (auto _ : state) {
    blocks.clear();
    pelm_media::audio::convert::append_packet_frames(packet, blocks);
    std::memcpy(samples.data(), blocks[0].bytes.data(), samples.size() * 2);
    out.clear();
    benchmark::DoNotOptimize(pelm_media::audio::resample_pcm16(samples, 882, 2, 44100, 48000, out));
  }
}
BENCHMARK(BM_AudioBlockAndResample20ms)->Unit(benchmark::kMicrosecond);

// ---- the capture thread on a scene -------------------------------------
//
// The capture thread as the custom-video stream runs it: each frame is
// offered to an encoder thread (BGRA to I420, AV1 at 2 Mbit/s) and taken
// only while that thread waits for one, otherwise dropped. A painter thread
// plays the scene on the private server: nothing (static), a character every
// 125 ms (typing), or the picture moved up by a line and a new line drawn 30
// times a second (scrolling). Measured over 6 s: frames the capture thread
// delivered, frames encoded, and the CPU of capture and encoding in percent
// of one core (the process's CPU less the painter's). The yardstick, in the
// same run on the same scene: the capture thread passing on the frame of
// every capture pass (the test builds' pelm_test_capture_every_pass), as it
// did before it followed changes.

enum class Scene { Static, Typing, Scrolling };

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `changed_only`: as the custom-video stream does, the last picture is
// kept and only what changed is converted and coded (ScreenPicture); else
// every frame is converted and coded whole, as before it did.
struct EncodeLine {
  std::mutex mu;
  std::condition_variable cv;
  pelm_capture_frame* slot = nullptr;
  pelm_media::encode::BlockMap slot_changed;
  pelm_media::encode::BlockMap missed;  // of frames dropped since the last handed over
  bool missed_any = false;
  bool waiting = false;
  bool stop = false;
  std::atomic<std::uint64_t> delivered{0}, encoded{0}, key_frames{0}, encode_us{0}, bytes{0};
  std::atomic<bool> ok{true};
  const bool changed_only;
  pelm_media::encode::Av1Encoder encoder{2'000'000};
  pelm_media::encode::ScreenPicture picture{&pelm_bgra_to_i420};
  std::uint64_t t_us = 0;
  std::thread worker;

  explicit EncodeLine(bool changed) : changed_only(changed), worker([this] { run(); }) {}
  ~EncodeLine() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    worker.join();
    pelm_capture_frame_release(slot);
  }

  void offer(pelm_capture_frame* f) {
    ++delivered;
    pelm_media::encode::BlockMap changed(static_cast<std::uint32_t>(pelm_capture_frame_width(f)),
                                         static_cast<std::uint32_t>(pelm_capture_frame_height(f)));
    pelm_media::capture::mark_changed(f, changed);
    {
      std::lock_guard lock(mu);
      if (waiting && slot == nullptr) {
        if (missed_any) changed.merge(missed);
        missed_any = false;
        slot = f;
        slot_changed = std::move(changed);
        waiting = false;
        cv.notify_all();
        return;
      }
      if (missed_any) {
        missed.merge(changed);
      } else {
        missed = std::move(changed);
        missed_any = true;
      }
    }
    pelm_capture_frame_release(f);  // the encoder is busy: dropped
  }

  std::expected<pelm_media::encode::EncodedFrame, pelm_media::encode::EncodeError> encode_whole(
      pelm_capture_frame* f, std::uint32_t w, std::uint32_t h) {
    if (!encoder.prepare_image(w, h) || !encoder.ensure_configured(w, h)) {
      return std::unexpected(pelm_media::encode::EncodeError::invalid_dimensions());
    }
    const auto p = encoder.planes();
    if (pelm_bgra_to_i420(pelm_capture_frame_data(f), pelm_capture_frame_stride(f), p.y, p.stride_y,
                          p.u, p.stride_u, p.v, p.stride_v, static_cast<std::int32_t>(w),
                          static_cast<std::int32_t>(h)) != 0) {
      return std::unexpected(pelm_media::encode::EncodeError::libaom("libyuv"));
    }
    return encoder.encode_prepared_timed(w, h, t_us);
  }

  void run() {
    for (;;) {
      pelm_capture_frame* f = nullptr;
      pelm_media::encode::BlockMap changed;
      {
        std::unique_lock lock(mu);
        waiting = true;
        cv.wait(lock, [&] { return stop || slot != nullptr; });
        if (stop) return;
        f = std::exchange(slot, nullptr);
        changed = std::move(slot_changed);
      }
      const auto w = static_cast<std::uint32_t>(pelm_capture_frame_width(f));
      const auto h = static_cast<std::uint32_t>(pelm_capture_frame_height(f));
      t_us += 8'333;
      auto out = changed_only ? picture.encode(encoder, pelm_capture_frame_data(f),
                                               pelm_capture_frame_stride(f), w, h, changed, t_us)
                              : encode_whole(f, w, h);
      pelm_capture_frame_release(f);
      if (out) {
        if (out->key) ++key_frames;
        encode_us += out->encode_us;
        bytes += out->data.size();
      } else {
        ok = false;
      }
      ++encoded;
    }
  }
};

// Plays a scene on its own connection until stopped; counts its own CPU.
class ScenePainter {
 public:
  ScenePainter(const std::string& display, Scene scene) : scene_(scene) {
    if (scene_ != Scene::Static) worker_ = std::thread([this, display] { run(display); });
  }
  ~ScenePainter() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  double cpu_s() const { return cpu_s_.load(); }
  std::uint64_t changes() const { return changes_.load(); }

 private:
  void run(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return;
    const Window root = DefaultRootWindow(dpy);
    GC gc = DefaultGC(dpy, DefaultScreen(dpy));
    const auto period = scene_ == Scene::Typing ? std::chrono::microseconds(125'000)
                                                : std::chrono::microseconds(33'333);
    const double cpu0 = thread_cpu_s();
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop_; ++n) {
      if (scene_ == Scene::Typing) {
        // A character cell of 9 x 16 at the next place on a 150-column page.
        const int col = n % 150, row = (n / 150) % 60;
        XSetForeground(dpy, gc, 0xe0e0e0);
        XFillRectangle(dpy, root, gc, 40 + col * 12, 40 + row * 17, 9, 16);
      } else {
        XCopyArea(dpy, root, root, gc, 0, 18, kWidth, kHeight - 18, 0, 0);
        XSetForeground(dpy, gc, 0x202020);
        XFillRectangle(dpy, root, gc, 0, kHeight - 18, kWidth, 18);
        XSetForeground(dpy, gc, 0xd0d0d0);
        for (int x = 40, w = 0; x < kWidth - 200; x += w + 12) {
          w = 20 + ((n * 7919 + x * 31) % 90);
          XFillRectangle(dpy, root, gc, x, kHeight - 15, w, 12);
        }
      }
      XSync(dpy, False);
      ++changes_;
      cpu_s_ = thread_cpu_s() - cpu0;
      next += period;
      std::this_thread::sleep_until(next);
    }
    XCloseDisplay(dpy);
  }

  Scene scene_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_s_{0};
  std::atomic<std::uint64_t> changes_{0};
  std::thread worker_;
};

struct SceneFigures {
  double delivered_per_s = 0, encoded_per_s = 0, cpu_pct = 0, changes_per_s = 0, kbit_per_s = 0;
  double key_frames = 0, encode_ms = 0;  // key frames in the window; wall time per encode
  bool ok = true;
};

SceneFigures run_scene(Screen& screen, Scene scene, bool every_pass, bool changed_only) {
  constexpr double kSeconds = 6.0;
  pelm_test_capture_every_pass(every_pass ? 1 : 0);
  EncodeLine line(changed_only);
  pelm_capture_thread_callbacks table{};
  table.on_frame = [](void* ud, pelm_capture_frame* f) { static_cast<EncodeLine*>(ud)->offer(f); };
  table.user_data = &line;
  pelm_capture_thread* thread = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(thread);
  // The encoder's start (its configuration and the first key frame) and the
  // first frame's follow-up are not part of the figure.
  for (int i = 0; i < 1000 && line.encoded.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  SceneFigures out;
  {
    ScenePainter painter(screen.server->display_name(), scene);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t d0 = line.delivered, e0 = line.encoded, c0 = painter.changes();
    const std::uint64_t k0 = line.key_frames, u0 = line.encode_us, b0 = line.bytes;
    const double cpu0 = process_cpu_s() - painter.cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t d1 = line.delivered, e1 = line.encoded;
    const std::uint64_t k1 = line.key_frames, u1 = line.encode_us, b1 = line.bytes;
    out.kbit_per_s = static_cast<double>(b1 - b0) * 8 / 1000 / wall;
    out.key_frames = static_cast<double>(k1 - k0);
    out.encode_ms =
        e1 > e0 ? static_cast<double>(u1 - u0) / 1000.0 / static_cast<double>(e1 - e0) : 0;
    const double cpu1 = process_cpu_s() - painter.cpu_s();
    const std::uint64_t changes = painter.changes() - c0;
    out.delivered_per_s = static_cast<double>(d1 - d0) / wall;
    out.encoded_per_s = static_cast<double>(e1 - e0) / wall;
    out.changes_per_s = static_cast<double>(changes) / wall;
    out.cpu_pct = 100.0 * (cpu1 - cpu0) / wall;
  }
  pelm_capture_thread_release(thread);
  pelm_test_capture_every_pass(0);
  out.ok = line.ok;
  return out;
}

void BM_CaptureThreadScene(benchmark::State& state, Scene scene) {
  Screen& screen = Screen::get();
  if (!screen.server) {
    state.SkipWithError(("no X server: " + screen.why).c_str());
    return;
  }
  linux_host::session::replace_for_tests(
      [&](auto& f) { f.power = std::make_shared<linux_host::power::FixturePower>(); });
  screen.change();  // a striped desktop to scroll
  SceneFigures on_change, whole, every_pass;
  for (auto _ : state) {
    on_change = run_scene(screen, scene, false, true);
    whole = run_scene(screen, scene, false, false);
    every_pass = run_scene(screen, scene, true, false);
  }
  linux_host::session::replace_for_tests([&](auto& f) { f.power = nullptr; });
  if (!on_change.ok || !whole.ok || !every_pass.ok) {
    state.SkipWithError("a conversion or an encode failed");
  }
  state.counters["changes_per_s"] = on_change.changes_per_s;
  state.counters["frames_per_s"] = on_change.delivered_per_s;
  state.counters["encoded_per_s"] = on_change.encoded_per_s;
  state.counters["cpu_pct"] = on_change.cpu_pct;
  state.counters["key_frames"] = on_change.key_frames;
  state.counters["encode_ms"] = on_change.encode_ms;
  state.counters["kbit_per_s"] = on_change.kbit_per_s;
  state.counters["whole_encoded_per_s"] = whole.encoded_per_s;
  state.counters["whole_cpu_pct"] = whole.cpu_pct;
  state.counters["whole_encode_ms"] = whole.encode_ms;
  state.counters["whole_kbit_per_s"] = whole.kbit_per_s;
  state.counters["every_pass_encode_ms"] = every_pass.encode_ms;
  state.counters["every_pass_frames_per_s"] = every_pass.delivered_per_s;
  state.counters["every_pass_encoded_per_s"] = every_pass.encoded_per_s;
  state.counters["every_pass_cpu_pct"] = every_pass.cpu_pct;
}
BENCHMARK_CAPTURE(BM_CaptureThreadScene, static, Scene::Static)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CaptureThreadScene, typing, Scene::Typing)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CaptureThreadScene, scrolling, Scene::Scrolling)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
