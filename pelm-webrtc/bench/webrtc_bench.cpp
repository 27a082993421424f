// Per-frame and per-message costs of the native interface and the wrapper.
#include <benchmark/benchmark.h>

#include <vector>

#include "native/src/webrtc/pelm_webrtc.h"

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

}  // namespace

BENCHMARK_MAIN();
