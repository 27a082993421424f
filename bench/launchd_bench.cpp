// Launchd jobs through the launchctl stand-in, with real processes (needs
// root and creates the test account of the launchd tests):
// - an agent launch until the agent has authenticated over the local socket
//   (the service's AgentConnected event), in milliseconds;
// - the stale-job clean-up of a launch directory holding 1000 markers of
//   jobs launchd no longer has (agent markers need a bootout and a scan of
//   the process table each, worker markers a bootout).
#include <benchmark/benchmark.h>

#include "pelm-base/src/async/time.hpp"
#include "pelm-service/src/platform/macos_launchd_stale.hpp"
#include "pelm-service/tests/launchd_test_support.hpp"

namespace {

namespace ml = pelm_service::platform::macos_launchd;
namespace async = pelm_base::async;
using launchd_test::Harness;
using namespace std::chrono_literals;

void BM_AgentLaunchToAuthentication(benchmark::State& state) {
  Harness h;
  if (!h.skip_reason.empty()) {
    state.SkipWithError(h.skip_reason.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string id = Harness::new_id();
    auto r = h.reservation(id, h.uid());
    h.rt.block_on(h.agents->insert_reservation(r));
    const auto started = std::chrono::steady_clock::now();
    auto pid = h.launch(r);
    bool connected = false;
    while (pid && !connected) {
      auto ev = h.rt.block_on(async::timeout(20s, h.events->recv()));
      if (!ev || !*ev) break;
      const auto* c = std::get_if<pelm_service::ipc::AgentIpcEvent::AgentConnected>(&(*ev)->v);
      connected = c != nullptr && c->agent_instance_id == id;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (!pid || !connected) {
      state.SkipWithError(pid ? "the agent did not authenticate" : pid.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    auto job = h.take_job(*pid);
    if (job) (void)h.rt.block_on(job->terminate());
  }
}
BENCHMARK(BM_AgentLaunchToAuthentication)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_StaleCleanup(benchmark::State& state) {
  Harness h;
  if (!h.skip_reason.empty()) {
    state.SkipWithError(h.skip_reason.c_str());
    return;
  }
  const auto agents = static_cast<int>(state.range(0));
  const auto workers = static_cast<int>(state.range(1));
  const std::uint32_t uid = h.uid();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(h.runtime_dir);
    for (int i = 0; i < agents; ++i) {
      const std::string id = Harness::new_id();
      const std::string label = ml::launch_agent_label(uid, id).value();
      auto text = ml::launch_agent_plist(label, h.executable, h.endpoint, h.reservation(id, uid),
                                         {"x", "/"});
      launchd_test::write_text(ml::job_file_path(h.runtime_dir, label), *text, 0600);
    }
    for (int i = 0; i < workers; ++i) {
      const std::string label = ml::worker_label(uid, Harness::new_id()).value();
      launchd_test::write_text(ml::job_file_path(h.runtime_dir, label), "x", 0600);
    }
    ml::LaunchdAgentManager manager(h.runtime_dir, ml::LaunchPolicy{0}, h.executable, h.endpoint);
    state.ResumeTiming();
    auto cleaned = h.rt.block_on(ml::cleanup_stale_launch_agents(manager));
    if (!cleaned) {
      state.SkipWithError(cleaned.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (agents + workers));
}
BENCHMARK(BM_StaleCleanup)
    ->Args({1000, 0})
    ->Args({0, 1000})
    ->Args({500, 500})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
