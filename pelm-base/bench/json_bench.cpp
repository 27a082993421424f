// Parsing and writing speed of the JSON layer: a 1 MiB document (the size
// limit of a backend envelope) and a typical 1 KiB message.
#include <benchmark/benchmark.h>

#include <string>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"

namespace json = pelm_base::json;

namespace {

std::string message_of_about(std::size_t bytes) {
  std::string text = R"({"type":"rmm_result","protocol_version":3,"task_id":")"
                     R"(0f8e6c1a-3b2d-4c5e-9f70-a1b2c3d4e5f6","status":"ok","result":{"items":[)";
  for (int i = 0; text.size() + 120 < bytes; ++i) {
    if (i != 0) text += ',';
    text += R"({"pid":)" + std::to_string(1000 + i) + R"(,"name":"process \u00e9 )" +
            std::to_string(i) + R"(","cpu":)" + std::to_string(i % 100) + R"(.25,"rss":)" +
            std::to_string(123456789 + i) + R"(,"ok":true})";
  }
  text += R"(]}})";
  return text;
}

const std::string& large() {
  static const std::string text = message_of_about(1 << 20);
  return text;
}
const std::string& small() {
  static const std::string text = message_of_about(1024);
  return text;
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseLarge(benchmark::State& state) { parse(state, large()); }
void BM_ParseSmall(benchmark::State& state) { parse(state, small()); }

void BM_WriteLarge(benchmark::State& state) {
  const json::Value v = *json::parse(large());
  for (auto _ : state) {
    auto text = json::write(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}

void BM_WriteSmall(benchmark::State& state) {
  const json::Value v = *json::parse(small());
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = json::write(v, out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small().size()));
}

// Parse and read the header of a small message, as a frame reader does.
void BM_ParseAndReadSmallRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(small());
    std::string type, task_id, status;
    std::uint32_t version = 0;
    auto r = json::read_record(*v, {.expecting = "struct Header"}, [&](json::RecordReader& rr) {
      rr.required("type", type);
      rr.required("protocol_version", version);
      rr.required("task_id", task_id);
      rr.optional("status", status);
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small().size()));
}

BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSmall);
BENCHMARK(BM_WriteLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSmall);
BENCHMARK(BM_ParseAndReadSmallRecord);

}  // namespace

BENCHMARK_MAIN();
