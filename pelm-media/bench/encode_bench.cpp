// AV1 encode time and size per frame at the custom-video stream's real-time
// settings (start target 2 Mbit/s, speed 9, screen content, CBR), for three
// kinds of screen content at 1080p and 1440p, and the A1DC packetizer's
// throughput over real encoded frames.
//
//   pelm_media_bench                          # this machine's CPU count
//   taskset -c 0,1 pelm_media_bench --benchmark_filter='cpus:2'
//
// The layout (threads, tiles) follows the encoder's table from the CPU count
// given as the benchmark's "cpus" argument (0: the machine's online CPUs).
#include <benchmark/benchmark.h>

#include <vector>

#include "pelm-core/src/a1dc/packetizer.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
#include "pelm-media/tests/support/screen_frames.hpp"

namespace {

using pelm_core::a1dc::packetizer::Packetizer;
using pelm_media::encode::Av1Encoder;
using pelm_media::encode::EncodedFrame;
using pelm_test::media::SceneKind;
using pelm_test::media::ScreenScene;

constexpr std::uint32_t kStartTargetBps = 2'000'000;
constexpr std::uint64_t kFrameIntervalUs = 33'333;

struct Size {
  std::uint32_t w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {2560, 1440}};

bool encode_one(Av1Encoder& enc, ScreenScene& scene, int index, Size s, std::uint64_t t,
                EncodedFrame* out) {
  if (!enc.prepare_image(s.w, s.h) || !enc.ensure_configured(s.w, s.h)) return false;
  pelm_test::media::copy_into(scene.frame(index), enc.planes());
  auto f = enc.encode_prepared_timed(s.w, s.h, t);
  if (!f) return false;
  if (out) *out = std::move(*f);
  return true;
}

// args: scene kind, size index, CPU count (0: the machine's)
void BM_Av1Encode(benchmark::State& state) {
  const auto kind = static_cast<SceneKind>(state.range(0));
  const Size size = kSizes[state.range(1)];
  ScreenScene scene(kind, size.w, size.h);
  Av1Encoder enc(kStartTargetBps);
  if (state.range(2) > 0) enc.set_cpu_count_for_tests(state.range(2));
  std::uint64_t t = 1'000'000;
  int index = 0;
  // The key frame and the rate control's first steps are not the steady state.
  for (int i = 0; i < 10; ++i, t += kFrameIntervalUs) {
    if (!encode_one(enc, scene, index++, size, t, nullptr)) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  std::uint64_t bytes = 0, frames = 0, encode_us = 0;
  EncodedFrame frame;
  for (auto _ : state) {
    state.PauseTiming();
    if (!enc.prepare_image(size.w, size.h) || !enc.ensure_configured(size.w, size.h)) {
      state.SkipWithError("configure failed");
      break;
    }
    pelm_test::media::copy_into(scene.frame(index++), enc.planes());
    state.ResumeTiming();
    auto f = enc.encode_prepared_timed(size.w, size.h, t);
    if (!f) {
      state.SkipWithError("encode failed");
      break;
    }
    t += kFrameIntervalUs;
    bytes += f->data.size();
    encode_us += f->encode_us;
    ++frames;
  }
  if (frames == 0) return;
  state.counters["bytes_per_frame"] = double(bytes) / double(frames);
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["threads"] = enc.layout().threads;
  state.SetLabel(std::string(pelm_test::media::scene_name(kind)) + " " + std::to_string(size.w) +
                 "x" + std::to_string(size.h));
}

void encode_args(benchmark::internal::Benchmark* b) {
  for (int cpus : {0, 2}) {
    for (int size = 0; size < 2; ++size) {
      for (int kind = 0; kind < 3; ++kind) b->Args({kind, size, cpus});
    }
  }
  b->ArgNames({"kind", "size", "cpus"});
}
BENCHMARK(BM_Av1Encode)
    ->Apply(encode_args)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// Real 1080p frames: a key frame of the still desktop and 60 frames of
// full-screen motion at a high target, the largest frames the stream makes.
const std::vector<EncodedFrame>& sample_frames() {
  static const std::vector<EncodedFrame> frames = [] {
    std::vector<EncodedFrame> out;
    const Size s{1920, 1080};
    ScreenScene still(SceneKind::StillDesktop, s.w, s.h);
    Av1Encoder key_enc(12'000'000);
    EncodedFrame f;
    if (encode_one(key_enc, still, 0, s, 1'000'000, &f)) out.push_back(f);
    ScreenScene motion(SceneKind::FullMotion, s.w, s.h);
    Av1Encoder enc(12'000'000);
    std::uint64_t t = 1'000'000;
    for (int i = 0; i < 60; ++i, t += kFrameIntervalUs) {
      if (encode_one(enc, motion, i, s, t, &f)) out.push_back(f);
    }
    return out;
  }();
  return frames;
}

// arg: max message size
void BM_Packetize(benchmark::State& state) {
  const auto& frames = sample_frames();
  Packetizer packetizer(static_cast<std::size_t>(state.range(0)));
  std::uint64_t bytes = 0, packets = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const EncodedFrame& f = frames[i++ % frames.size()];
    auto r = packetizer.packetize(f);
    if (!r) {
      state.SkipWithError("packetize failed");
      break;
    }
    benchmark::DoNotOptimize(r->data());
    bytes += f.data.size();
    packets += r->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  std::uint64_t total = 0;
  for (const auto& f : frames) total += f.data.size();
  state.counters["avg_frame_bytes"] = double(total) / double(frames.size());
}
BENCHMARK(BM_Packetize)
    ->Arg(131072)
    ->Arg(65536)
    ->Arg(16384)
    ->Arg(1200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
