// Costs of the service's state tables on the paths that run on every
// session poll and every unattended-access attempt.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pelm-service/src/gate/password.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace {

using pelm_service::protocol::DiscoveredSession;
using pelm_service::protocol::SessionState;
using pelm_service::state::SessionCatalog;

std::vector<DiscoveredSession> discovery(int count, int generation_salt) {
  std::vector<DiscoveredSession> out;
  for (int i = 0; i < count; ++i) {
    DiscoveredSession s;
    s.os_session_id = "macos:cgs:" + std::to_string(256 + i);
    s.os_session_generation = s.os_session_id + ":" + std::to_string(501 + i) + ":user" +
                              std::to_string(i) + ":aqua" +
                              (generation_salt != 0 ? std::to_string(generation_salt) : "");
    s.username = "user" + std::to_string(i);
    s.display_name = "User " + std::to_string(i);
    s.protocol = i == 0 ? "console" : "unknown";
    s.capabilities = {"video", "audio", "input", "clipboard"};
    s.available_roles = {"rc"};
    s.cgs_session_id = static_cast<std::uint32_t>(256 + i);
    s.uid = static_cast<std::uint32_t>(501 + i);
    s.on_console = i == 0;
    s.state = SessionState::available;
    out.push_back(std::move(s));
  }
  return out;
}

// The usual poll: discovery reports what the catalog already holds.
void BM_ReconcileUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SessionCatalog catalog;
  catalog.reconcile(discovery(n, 0));
  const auto found = discovery(n, 0);
  for (auto _ : state) {
    auto copy = found;
    benchmark::DoNotOptimize(catalog.reconcile(std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReconcileUnchanged)->Arg(1)->Arg(10)->Arg(100);

// Every session is a new incarnation: a fresh generation for each.
void BM_ReconcileAllNew(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SessionCatalog catalog;
  const auto a = discovery(n, 1);
  const auto b = discovery(n, 2);
  bool flip = false;
  for (auto _ : state) {
    auto copy = flip ? a : b;
    flip = !flip;
    benchmark::DoNotOptimize(catalog.reconcile(std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReconcileAllNew)->Arg(1)->Arg(10)->Arg(100);

void BM_UnattendedPasswordCheck(benchmark::State& state) {
  const auto stored = pelm_service::gate::hash_unattended_password("correct horse battery");
  if (!stored) {
    state.SkipWithError(stored.error().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pelm_service::gate::unattended_password_matches(*stored, "correct horse battery"));
  }
}
BENCHMARK(BM_UnattendedPasswordCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
