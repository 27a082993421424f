// One screen frame from capture to AV1, and one 20 ms block of system audio
// to Opus, as the custom-video session does them.
//
//   pelm_capture_audio_bench                 # starts a private Xvfb at 1920x1080
//
// Capture runs the synchronous desktop capturer over the library's X11
// capturer on that server (skipped when Xvfb cannot start); between frames a
// window-sized rectangle moves so that the encoder always has work.
// Conversion is the library's libyuv BGRA to I420 into the encoder's own
// picture; encoding is the stream's AV1 encoder at its 2 Mbit/s start
// target.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "linux-host/display/displays.hpp"
#include "linux-host/display/xvfb.hpp"
#include "native/src/capture/pelm_capture.h"
#include "pelm-media/src/audio/convert.hpp"
#include "pelm-media/src/audio/opus.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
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
        linux_host::display::set_system_for_tests(
            std::make_shared<linux_host::display::X11Displays>(s->server->display_name()));
        s->painter = XOpenDisplay(s->server->display_name().c_str());
      }
      return s;
    }();
    return *s;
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

}  // namespace

BENCHMARK_MAIN();
