// One RMM query end to end in the service: validation, reservation, a real
// worker process (the zedeviv executable as "worker") started as a root
// child, its connection to the IPC listener, the task frame, the worker's
// result and the clean-up. Shown for a kind the worker answers at once and
// for a shell command that starts a program of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/ipc/macos/listener.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace rmm = pelm_service::rmm;
using namespace std::chrono_literals;

struct Service {
  Service() {
    char tmpl[] = "/tmp/pelm-rmm-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const std::string socket = root + "/agent-v1.sock";
    rmm::RmmSupervisor::Options o;
    o.endpoint = socket;
    o.executable = PELM_ZEDEVIV_BINARY;
    supervisor = rmm::RmmSupervisor::create(std::move(o));
    auto [etx, erx] = async::channel<pelm_service::ipc::AgentIpcEvent>(64);
    events = std::make_unique<async::Receiver<pelm_service::ipc::AgentIpcEvent>>(std::move(erx));
    auto [stx, srx] = async::watch<bool>(false);
    stop = std::make_unique<async::WatchSender<bool>>(std::move(stx));
    auto listener = pelm_rmm_proto::framing::LocalListener::bind(rt.executor(), socket);
    served = rt.spawn(pelm_service::ipc::macos::run(
        std::move(*listener), socket, 10s, pelm_service::state::AgentRegistry::create(),
        supervisor->workers(), std::move(etx), std::move(srx)));
  }
  ~Service() {
    (void)stop->send(true);
    (void)served.blocking_join();
    std::filesystem::remove_all(root);
  }
  bool run(const char* kind, const char* params) {
    auto r = rt.block_on(supervisor->run_query_from(kind, *json::parse(params),
                                                    *json::parse(R"({"type":"root"})"), false));
    return r.error.value_or("") != "worker_failed" && r.error.value_or("") != "timeout";
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(4, "rmm-bench")};
  std::string root;
  std::shared_ptr<rmm::RmmSupervisor> supervisor;
  std::unique_ptr<async::Receiver<pelm_service::ipc::AgentIpcEvent>> events;
  std::unique_ptr<async::WatchSender<bool>> stop;
  async::JoinHandle<std::expected<void, pelm_service::ipc::IpcError>> served;
};

void BM_QueryAnsweredByTheWorker(benchmark::State& state) {
  Service s;
  for (auto _ : state) {
    if (!s.run("report.firewall", "null")) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_QueryAnsweredByTheWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellQuery(benchmark::State& state) {
  Service s;
  for (auto _ : state) {
    if (!s.run("shell.exec", R"({"argv":["/bin/true"]})")) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_ShellQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
