#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/tests/async_test_util.hpp"

namespace async = pelm_base::async;
using namespace std::chrono_literals;

namespace {

async::Task<int> value_after(std::chrono::milliseconds d, int v) {
  co_await async::sleep(d);
  co_return v;
}

async::Task<int> throws_runtime_error() {
  co_await async::sleep(1ms);
  throw std::runtime_error("boom \"quoted\"\n");
}

async::Task<void> throws_int() {
  co_await async::sleep(1ms);
  throw 42;
}

async::Task<void> sleeps_forever() { co_await async::sleep(1h); }

class RuntimeTest : public ::testing::TestWithParam<async::RuntimeOptions::Flavor> {
 protected:
  async::RuntimeOptions options() const {
    async::RuntimeOptions o;
    o.flavor = GetParam();
    o.worker_threads = 3;
    return o;
  }
};

}  // namespace

TEST_P(RuntimeTest, SpawnJoinGivesValueAndIncreasingIds) {
  async::Runtime rt(options());
  auto r = rt.block_on([]() -> async::Task<int> {
    auto ex = co_await async::current_executor;
    auto a = async::spawn(ex, value_after(5ms, 1));
    auto b = async::spawn(ex, value_after(1ms, 2));
    EXPECT_LT(a.id(), b.id());
    auto rb = co_await b.join();
    auto ra = co_await a.join();
    co_return *ra * 10 + *rb;
  }());
  EXPECT_EQ(r, 12);
}

TEST_P(RuntimeTest, JoinErrorTexts) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto panics = async::spawn(ex, throws_runtime_error());
    auto bare = async::spawn(ex, throws_int());
    auto cancelled = async::spawn(ex, sleeps_forever());
    cancelled.abort();

    auto r1 = co_await panics.join();
    CO_ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.error().is_panic());
    EXPECT_EQ(r1.error().to_string(), "task " + std::to_string(panics.id()) +
                                          " panicked with message \"boom \\\"quoted\\\"\\n\"");
    auto r2 = co_await bare.join();
    CO_ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().to_string(), "task " + std::to_string(bare.id()) + " panicked");
    EXPECT_FALSE(r2.error().panic_message());
    auto r3 = co_await cancelled.join();
    CO_ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().is_cancelled());
    EXPECT_EQ(r3.error().to_string(), "task " + std::to_string(cancelled.id()) + " was cancelled");
  }());
}

TEST_P(RuntimeTest, AbortStopsTaskBlockedInRecvAndRunsItsDestructors) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(4);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    struct Flag {
      explicit Flag(std::shared_ptr<std::atomic<bool>> p) : f(std::move(p)) {}
      Flag(Flag&&) = default;
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() {
        if (f) *f = true;
      }
    };
    auto h = async::spawn(ex, [](async::Receiver<int> rx, Flag flag) -> async::Task<int> {
      auto v = co_await rx.recv();
      (void)flag;
      co_return v.value_or(-1);
    }(std::move(rx), Flag{dropped}));
    co_await async::sleep(20ms);
    EXPECT_FALSE(h.is_finished());
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(*dropped);
    // The receiver went with the task: the channel is closed for senders.
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST_P(RuntimeTest, AbortAfterCompletionKeepsResult) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto h = async::spawn(ex, value_after(0ms, 7));
    while (!h.is_finished()) co_await async::sleep(1ms);
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_FALSE(h.valid());
    EXPECT_THROW((void)h.try_join(), std::logic_error);
  }());
}

TEST_P(RuntimeTest, DroppedHandleDetaches) {
  async::Runtime rt(options());
  auto [tx, rx] = async::unbounded_channel<int>();
  rt.block_on([](async::UnboundedSender<int> tx) -> async::Task<void> {
    auto ex = co_await async::current_executor;
    (void)async::spawn(ex, [](async::UnboundedSender<int> tx) -> async::Task<void> {
      co_await async::sleep(10ms);
      (void)tx.send(5);
    }(tx));
    co_return;
  }(std::move(tx)));
  auto v = rt.block_on(rx.recv());
  EXPECT_EQ(v, 5);
}

TEST_P(RuntimeTest, JoinSetJoinsInCompletionOrderAndAbortsOnDrop) {
  async::Runtime rt(options());
  auto [tx, rx] = async::unbounded_channel<int>();
  rt.block_on([](async::UnboundedSender<int> tx) -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::JoinSet<int> set;
    auto none = co_await set.join_next();
    EXPECT_FALSE(none);
    set.spawn(ex, value_after(40ms, 3));
    set.spawn(ex, value_after(1ms, 1));
    set.spawn(ex, value_after(20ms, 2));
    EXPECT_EQ(set.size(), 3u);
    std::vector<int> order;
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
      order.push_back(**r);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(set.empty());

    {
      async::JoinSet<void> doomed;
      doomed.spawn(ex, [](async::UnboundedSender<int> tx) -> async::Task<void> {
        struct OnDrop {
          async::UnboundedSender<int> tx;
          ~OnDrop() { (void)tx.send(99); }
        } d{tx};
        co_await async::sleep(1h);
      }(tx));
      co_await async::sleep(5ms);
    }
  }(tx));
  EXPECT_EQ(rt.block_on(rx.recv()), 99);
}

TEST_P(RuntimeTest, JoinSetShutdownWaitsForEveryTask) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::JoinSet<void> set;
    for (int i = 0; i < 5; ++i) set.spawn(ex, sleeps_forever());
    co_await set.shutdown();
    EXPECT_TRUE(set.empty());
  }());
}

TEST_P(RuntimeTest, BlockingPoolResultsAndFailureTexts) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto name_job = [] {
      std::this_thread::sleep_for(5ms);
      return async::current_thread_name();
    };
    auto ok = co_await async::run_blocking(name_job);
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "pelm-blocking");

    auto ex = co_await async::current_executor;
    auto h = async::spawn_blocking(ex, []() -> int { throw std::runtime_error("disk on fire"); });
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "task " + std::to_string(h.id()) + " panicked with message \"disk on fire\"");
    auto throws = [] { throw 1; };
    auto bare = co_await async::run_blocking(throws);
    CO_ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().to_string(), "task " + std::to_string(bare.error().id()) + " panicked");
  }());
}

TEST_P(RuntimeTest, BlockingPoolRunsJobsConcurrently) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    // Four jobs that each wait for all four to have started: they can only
    // finish if the pool gives each its own thread.
    auto started = std::make_shared<std::atomic<int>>(0);
    async::JoinSet<bool> set;
    for (int i = 0; i < 4; ++i) {
      set.spawn_blocking(ex, [started] {
        started->fetch_add(1);
        auto until = std::chrono::steady_clock::now() + 20s;
        while (started->load() < 4 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        return started->load() == 4;
      });
    }
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
      EXPECT_TRUE(**r);
    }
  }());
}

TEST_P(RuntimeTest, ShutdownCancelsTasksAndQueuedBlockingJobs) {
  auto o = options();
  o.max_blocking_threads = 1;
  async::Runtime rt(o);
  auto forever = rt.spawn(sleeps_forever());
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  auto busy = rt.spawn_blocking([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto queued = rt.spawn_blocking([] { return 2; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  rt.shutdown();
  releaser.join();
  auto r = forever.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // The job queued behind the busy one was dropped, not run.
  auto q = queued.blocking_join();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is_cancelled());
  EXPECT_TRUE(busy.blocking_join().has_value());
  EXPECT_EQ(rt.live_tasks(), 0u);
  // After shutdown, new tasks are cancelled at once.
  auto late = rt.spawn(value_after(0ms, 1)).blocking_join();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_cancelled());
}

// A shutdown that aborts a task while another thread is still starting it
// ends that task as cancelled: nothing escapes from spawn or onto a runtime
// thread (either ends the process). Each round races one shutdown against a
// thread that keeps spawning.
TEST_P(RuntimeTest, ShutdownRacingASpawnCancelsTheTask) {
  for (int round = 0; round < 100; ++round) {
    async::Runtime rt(options());
    std::atomic<bool> stop{false};
    std::atomic<int> spawned{0};
    std::vector<async::JoinHandle<void>> handles;
    std::thread spawner([&] {
      while (!stop) {
        handles.push_back(rt.spawn([]() -> async::Task<void> { co_return; }()));
        ++spawned;
      }
    });
    while (spawned < 20) std::this_thread::yield();
    rt.shutdown();
    stop = true;
    spawner.join();
    EXPECT_EQ(rt.live_tasks(), 0u);
    for (auto& h : handles) {
      auto r = h.blocking_join();
      EXPECT_TRUE(r || r.error().is_cancelled()) << r.error().to_string();
    }
  }
}

TEST_P(RuntimeTest, BlockOnRethrowsPanics) {
  async::Runtime rt(options());
  EXPECT_THROW(rt.block_on(throws_runtime_error()), std::runtime_error);
}

TEST_P(RuntimeTest, TimeoutStopsTheInnerTaskOrGivesItsValue) {
  async::Runtime rt(options());
  rt.block_on([]() -> async::Task<void> {
    auto fast = co_await async::timeout(5s, value_after(1ms, 4));
    CO_ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, 4);
    bool finished = false;
    auto slow = co_await async::timeout(10ms, [](bool& finished) -> async::Task<void> {
      co_await async::sleep(1h);
      finished = true;
    }(finished));
    CO_ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().to_string(), "deadline has elapsed");
    EXPECT_FALSE(finished);
    // A task that turns its cancellation into a value of its own still
    // ends in Elapsed: the value is not its answer.
    auto swallowed = co_await async::timeout(10ms, []() -> async::Task<int> {
      try {
        co_await async::sleep(1h);
      } catch (...) {
        co_return -1;
      }
      co_return 1;
    }());
    CO_ASSERT_FALSE(swallowed);
    EXPECT_EQ(swallowed.error().to_string(), "deadline has elapsed");
    bool threw = false;
    try {
      co_await async::timeout(5s, throws_runtime_error());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

INSTANTIATE_TEST_SUITE_P(Flavors, RuntimeTest,
                         ::testing::Values(async::RuntimeOptions::Flavor::MultiThread,
                                           async::RuntimeOptions::Flavor::CurrentThread),
                         [](const auto& info) {
                           return info.param == async::RuntimeOptions::Flavor::MultiThread
                                      ? std::string("MultiThread")
                                      : std::string("CurrentThread");
                         });

TEST(ThreadName, LongNamesAreCutTo15Bytes) {
  std::string seen;
  std::thread([&] {
    async::set_current_thread_name("pelm-launchd-emergency-bootout");
    seen = async::current_thread_name();
  }).join();
  EXPECT_EQ(seen, "pelm-launchd-em");
  std::thread([&] {
    // "é" would straddle byte 15: the cut keeps whole characters.
    async::set_current_thread_name("abcdefghijklmn\xC3\xA9z");
    seen = async::current_thread_name();
  }).join();
  EXPECT_EQ(seen, "abcdefghijklmn");
}

TEST(Runtime, WorkerThreadsCarryTheName) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "service"));
  auto name =
      rt.block_on([]() -> async::Task<std::string> { co_return async::current_thread_name(); }());
  EXPECT_EQ(name, "service");
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2));
  auto r = rt.block_on([](async::Runtime& rt) -> async::Task<bool> {
    try {
      rt.block_on(value_after(0ms, 1));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(r);
}
