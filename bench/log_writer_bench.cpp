// The cost of logging into the managed file: a typical INFO event with five
// fields (formatting, the per-event writer, the checks before each write, the
// write itself and the rotations it causes), the same event filtered out, and
// the formatting alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/logging/logging.hpp"

namespace fs = std::filesystem;
namespace log = pelm_base::log;
namespace logging = pelm_service::logging;

namespace {

fs::path g_dir;

void remove_bench_dir() {
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
}

// One managed log per process, in a temporary directory removed at exit.
void ensure_managed_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (fs::temp_directory_path() / "pelm-log-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_dir = tmpl;
    std::atexit(remove_bench_dir);
    if (!logging::initialize_managed(g_dir / "pelm-service.json")) std::abort();
  });
}

// Length of the last line of the active file, with its line feed.
double last_line_bytes() {
  std::ifstream in(g_dir / "logs" / "pelm-service.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < 2) return 0;
  const auto start = text.rfind('\n', text.size() - 2);
  return static_cast<double>(text.size() - (start == std::string::npos ? 0 : start + 1));
}

const std::string kConnectionId = "6f1c2b7e-9a4d-4e1f-8b2a-3c5d7e9f0a1b";
const std::string kSessionId = "macos:cgs:257";
const fs::path kConfigPath = "/Library/Application Support/ZedeVIV/pelm-service.json";

void BM_ManagedInfoFiveFields(benchmark::State& state) {
  ensure_managed_log();
  std::uint64_t n = 0;
  for (auto _ : state) {
    PELM_INFO("pelm_service::runtime", "service connection accepted",
              {"service_connection_id", log::display(kConnectionId)}, {"os_session_id", kSessionId},
              {"role", "rc"}, {"attempt", n++}, {"config", kConfigPath});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["bytes_per_event"] = last_line_bytes();
}
BENCHMARK(BM_ManagedInfoFiveFields)->Threads(1)->Threads(4)->UseRealTime();

void BM_FilteredOutDebugFiveFields(benchmark::State& state) {
  ensure_managed_log();
  std::uint64_t n = 0;
  for (auto _ : state) {
    PELM_DEBUG("pelm_service::runtime", "service connection accepted",
               {"service_connection_id", log::display(kConnectionId)},
               {"os_session_id", kSessionId}, {"role", "rc"}, {"attempt", n++},
               {"config", kConfigPath});
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutDebugFiveFields);

void BM_FormatLineOnly(benchmark::State& state) {
  std::string out;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const log::Field fields[] = {{"service_connection_id", log::display(kConnectionId)},
                                 {"os_session_id", kSessionId},
                                 {"role", "rc"},
                                 {"attempt", n++},
                                 {"config", kConfigPath}};
    const log::Event event{log::Level::Info,
                           "pelm_service::runtime",
                           "service connection accepted",
                           fields,
                           __FILE__,
                           __LINE__,
                           {}};
    out.clear();
    logging::append_event_line(out, event, std::chrono::system_clock::now(), false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_event"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FormatLineOnly);

}  // namespace

BENCHMARK_MAIN();
