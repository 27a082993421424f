// Per-frame and per-message costs of the native interface and the wrapper.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-webrtc/src/error.hpp"

namespace {

// One pushed frame: the three planes are copied once into a library buffer.
void BM_PushI420(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::vector<uint8_t> y(static_cast<size_t>(width) * height, 0x80);
  std::vector<uint8_t> uv(static_cast<size_t>(width / 2) * (height / 2), 0x40);
  pelm_video_source* source = pelm_video_source_create();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelm_video_source_push_i420(source, y.data(), width, uv.data(),
                                                         width / 2, uv.data(), width / 2, width,
                                                         height, pelm_time_micros()));
  }
  pelm_video_source_release(source);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(y.size() + 2 * uv.size()));
}
BENCHMARK(BM_PushI420)->Args({1920, 1080})->Args({2560, 1440});

// Converting a native text (an SDP of a few kilobytes) into the wrapper's.
void BM_Utf8Lossy(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(pelm_webrtc::utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8Lossy);

}  // namespace

BENCHMARK_MAIN();
