// Costs of the async toolkit's basic steps: a channel hand-over between two
// tasks, a select turn over ready sources, and a spawn plus join.
#include <benchmark/benchmark.h>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/watch.hpp"

namespace async = pelm_base::async;

namespace {

void BM_ChannelPingPong(benchmark::State& state) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2));
  for (auto _ : state) {
    rt.block_on([](std::int64_t n) -> async::Task<void> {
      auto ex = co_await async::current_executor;
      auto [tx, rx] = async::channel<int>(1);
      auto consumer = async::spawn(ex, [](async::Receiver<int> rx) -> async::Task<long> {
        long sum = 0;
        for (;;) {
          auto v = co_await rx.recv();
          if (!v) break;
          sum += *v;
        }
        co_return sum;
      }(std::move(rx)));
      for (std::int64_t i = 0; i < n; ++i) (void)co_await tx.send(1);
      { auto drop = std::move(tx); }
      auto r = co_await consumer.join();
      benchmark::DoNotOptimize(r);
    }(state.range(0)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelPingPong)->Arg(10000)->UseRealTime();

void BM_SelectReadyTurn(benchmark::State& state) {
  async::Runtime rt(async::RuntimeOptions::current_thread());
  for (auto _ : state) {
    rt.block_on([](std::int64_t n) -> async::Task<void> {
      auto [tx, rx] = async::unbounded_channel<int>();
      auto [wtx, wrx] = async::watch<int>(0);
      async::SelectRng rng(1);
      for (std::int64_t i = 0; i < n; ++i) {
        (void)tx.send(1);
        auto r = co_await async::select(rng, async::on(rx), async::on(wrx));
        benchmark::DoNotOptimize(r);
        if (r.index() == 1) (void)rx.try_recv();
      }
    }(state.range(0)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SelectReadyTurn)->Arg(10000)->UseRealTime();

void BM_SpawnJoin(benchmark::State& state) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2));
  for (auto _ : state) {
    rt.block_on([](std::int64_t n) -> async::Task<void> {
      auto ex = co_await async::current_executor;
      for (std::int64_t i = 0; i < n; ++i) {
        auto h = async::spawn(ex, []() -> async::Task<int> { co_return 1; }());
        auto r = co_await h.join();
        benchmark::DoNotOptimize(r);
      }
    }(state.range(0)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpawnJoin)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
