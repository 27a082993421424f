// The engine's hot paths: a find that takes up its whole node budget, and
// registering elements against a full reference table.
#include <benchmark/benchmark.h>

#include <memory>

#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/src/uiql_worker/write_outcome.hpp"
#include "pelm-accessibility/tests/support/fixture_provider.hpp"

namespace {

using namespace pelm_accessibility;
using quarl_core::role::Role;

// One application with 40 windows of 60 list items each: 2441 elements.
std::shared_ptr<test_support::FixtureProvider> big_tree() {
  auto p = std::make_shared<test_support::FixtureProvider>();
  auto app = test_support::element(Role::Application, "App");
  app.pid = 1;
  const std::uint64_t a = p->add(0, app);
  for (int w = 0; w < 40; ++w) {
    const std::uint64_t win = p->add(a, test_support::element(Role::Window, "W"));
    for (int i = 0; i < 60; ++i) {
      p->add(win, test_support::element(Role::ListItem, "item " + std::to_string(i)));
    }
  }
  return p;
}

void BM_FindWholeNodeBudget(benchmark::State& state) {
  auto provider = big_tree();
  uiql::Session session("bench", provider);
  const uiql::Query query = *uiql::read_query(
      R"({"op":"find","scope":{"pid":1},"selector":"window > list_item[name$='59']",)"
      R"("limit":100,"budget":{"max_nodes":2000,"timeout_ms":5000}})");
  for (auto _ : state) {
    auto outcome = session.execute(query);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_FindWholeNodeBudget)->Unit(benchmark::kMillisecond);

void BM_RegisterIntoFullTable(benchmark::State& state) {
  auto provider = std::make_shared<test_support::FixtureProvider>();
  uiql::Session session("bench", provider);
  auto e = test_support::element(Role::Button, "b");
  std::uint64_t handle = 1;
  for (; handle <= uiql::kMaxReferences; ++handle) {
    e.handle = handle;
    session.register_(e, std::nullopt, std::nullopt);
  }
  for (auto _ : state) {
    // A new element evicts the earliest-expiring one.
    e.handle = handle++;
    benchmark::DoNotOptimize(session.register_(e, std::nullopt, std::nullopt));
  }
}
BENCHMARK(BM_RegisterIntoFullTable);

void BM_WriteFullResult(benchmark::State& state) {
  auto provider = big_tree();
  uiql::Session session("bench", provider);
  const uiql::Outcome outcome = session.execute(
      *uiql::read_query(R"({"op":"find","scope":{"pid":1},"selector":"list_item","limit":100})"));
  for (auto _ : state) {
    uiql_worker::MemoryOutput out;
    benchmark::DoNotOptimize(uiql_worker::write_outcome(out, outcome));
  }
}
BENCHMARK(BM_WriteFullResult);

}  // namespace

BENCHMARK_MAIN();
