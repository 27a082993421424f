// Encoding and decoding of worker-link frames: a small task frame, a typical
// query result, a telemetry sample and a 1 MiB shell result.
#include <benchmark/benchmark.h>

#include <string>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

namespace {

namespace json = pelm_base::json;
using namespace pelm_rmm_proto;

ServiceFrame task_frame() {
  return RmmTask{
      "4b3c1b8e-2f0c-4a57-9a5e-8d7d3f1a0c42",
      TaskSpec{TaskKind::ShellExec, json::Object{{"command", "uname -a"}, {"timeout", 10}},
               Context::session("501", "7")}};
}

WorkerFrame result_frame(std::size_t output_bytes) {
  json::Object payload{{"duration_ms", 12},
                       {"exit_code", 0},
                       {"stderr", ""},
                       {"stderr_truncated", false},
                       {"stdout", std::string(output_bytes, 'x')},
                       {"stdout_truncated", false},
                       {"timed_out", false}};
  return RmmResult{"4b3c1b8e-2f0c-4a57-9a5e-8d7d3f1a0c42", TaskResult::ok(std::move(payload))};
}

WorkerFrame sample_frame() {
  TelemetrySample s{"2024-05-01T12:00:07.040Z", 12.5, 8589934592, {}, 3600,
                    "2024-05-01T11:00:07.000Z", 412};
  for (int i = 0; i < 4; ++i) s.volumes.push_back({"/mnt/v" + std::to_string(i), "ext4", 1, 2});
  return RmmSample{"4b3c1b8e-2f0c-4a57-9a5e-8d7d3f1a0c42", std::move(s)};
}

void BM_EncodeTaskFrame(benchmark::State& state) {
  const ServiceFrame f = task_frame();
  for (auto _ : state) benchmark::DoNotOptimize(f.serialize());
}
BENCHMARK(BM_EncodeTaskFrame);

void BM_DecodeTaskFrame(benchmark::State& state) {
  const std::string text = *task_frame().serialize();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(read_service_frame(*v));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTaskFrame);

void BM_EncodeResult(benchmark::State& state) {
  const WorkerFrame f = result_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.serialize());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_EncodeResult)->Arg(256)->Arg(1 << 20);

void BM_DecodeResult(benchmark::State& state) {
  const std::string text = *result_frame(static_cast<std::size_t>(state.range(0))).serialize();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(read_worker_frame(*v));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeResult)->Arg(256)->Arg(1 << 20);

void BM_SampleRoundTrip(benchmark::State& state) {
  const WorkerFrame f = sample_frame();
  for (auto _ : state) {
    auto text = f.serialize();
    auto v = json::parse(*text);
    benchmark::DoNotOptimize(read_worker_frame(*v));
  }
}
BENCHMARK(BM_SampleRoundTrip);

}  // namespace

BENCHMARK_MAIN();
