#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/notify.hpp"
#include "pelm-base/src/async/once_cell.hpp"
#include "pelm-base/src/async/oneshot.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/signal.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/tests/async_test_util.hpp"

namespace async = pelm_base::async;
using namespace std::chrono_literals;

namespace {

class Sync : public ::testing::Test {
 protected:
  async::Runtime rt{async::RuntimeOptions::multi_thread(4)};
};

}  // namespace

// --- bounded and unbounded channels ------------------------------------------

TEST_F(Sync, ChannelCapacityIsEnforcedAndValuesComeBack) {
  auto [tx, rx] = async::channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(full.error().to_string(), "no available capacity");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_EQ(rx.size(), 2u);
}

TEST_F(Sync, CloseIsVisibleToSendersAndQueuedItemsDrain) {
  auto [tx, rx] = async::channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx2.is_closed());
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_closed());
  EXPECT_EQ(refused.error().value, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::Closed);
}

TEST_F(Sync, ReceiverDrainsThenEndsWhenEverySenderIsGone) {
  auto r = rt.block_on([]() -> async::Task<std::vector<int>> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(1);
    // Two producers, each sending more than the capacity: they wait for room.
    for (int p = 0; p < 2; ++p) {
      (void)async::spawn(ex, [](async::Sender<int> tx, int base) -> async::Task<void> {
        for (int i = 0; i < 5; ++i) {
          auto ok = co_await tx.send(base + i);
          EXPECT_TRUE(ok);
        }
      }(tx, p * 100));
    }
    { auto drop = std::move(tx); }
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  }());
  ASSERT_EQ(r.size(), 10u);
  // Each producer's items arrive in its own order.
  std::vector<int> a, b;
  for (int v : r) (v < 100 ? a : b).push_back(v);
  EXPECT_EQ(a, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(b, (std::vector<int>{100, 101, 102, 103, 104}));
}

TEST_F(Sync, SendTimeoutTimesOutWithTheValueAndSendFailsWhenReceiverCloses) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(1);
    CO_ASSERT_TRUE(tx.try_send(1));
    auto t = co_await tx.send_timeout(2, 20ms);
    CO_ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is_timeout());
    EXPECT_EQ(t.error().value, 2);
    EXPECT_EQ(t.error().to_string(), "timed out waiting on send operation");
    // The timed-out value did not go in later.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::Empty);

    CO_ASSERT_TRUE(tx.try_send(3));
    auto waiting = async::spawn(ex, tx.send(4));
    co_await async::sleep(10ms);
    EXPECT_FALSE(waiting.is_finished());
    rx.close();
    auto r = co_await waiting.join();
    CO_ASSERT_TRUE(r);
    CO_ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is_closed());
    EXPECT_EQ(r->error().value, 4);
  }());
}

TEST_F(Sync, WaitingSendersAreServedInOrder) {
  // On one thread the senders start, and queue, in the order they are spawned.
  async::Runtime one(async::RuntimeOptions::current_thread());
  auto order = one.block_on([]() -> async::Task<std::vector<int>> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(1);
    CO_ASSERT_TRUE(tx.try_send(0));
    std::vector<async::JoinHandle<std::expected<void, async::SendError<int>>>> hs;
    for (int i = 1; i <= 4; ++i) {
      hs.push_back(async::spawn(ex, tx.send(i)));
    }
    co_await async::sleep(1ms);  // every sender runs up to its wait
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
      auto v = co_await rx.recv();
      got.push_back(v.value_or(-1));
    }
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Sync, CancelledSendDoesNotDeliverLater) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(1);
    CO_ASSERT_TRUE(tx.try_send(1));
    auto h = async::spawn(ex, tx.send(2));
    co_await async::sleep(10ms);
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(rx.try_recv().value(), 1);
    CO_ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv().value(), 3);
  }());
}

TEST_F(Sync, UnboundedChannelFromForeignThreads) {
  auto [tx, rx] = async::unbounded_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx, t] {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(t * 1000 + i));
    });
  }
  { auto drop = std::move(tx); }
  auto sum = rt.block_on([](async::Receiver<int> rx) -> async::Task<long> {
    long s = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      s += *v;
    }
    co_return s;
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum, 1000L * 1000 * (0 + 1 + 2 + 3) + 4L * 499500);
}

TEST_F(Sync, DroppedReceiverFailsSendersAtOnce) {
  auto [tx, rx] = async::channel<int>(2);
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = rt.block_on(tx.send(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
}

// --- watch ---------------------------------------------------------------------

TEST_F(Sync, WatchVersionsAndClose) {
  rt.block_on([]() -> async::Task<void> {
    auto [tx, rx] = async::watch<int>(0);
    EXPECT_EQ(*rx.borrow(), 0);
    EXPECT_FALSE(rx.has_changed().value());
    CO_ASSERT_TRUE(tx.send(1));
    CO_ASSERT_TRUE(tx.send(2));
    auto copy = rx;  // has seen what rx has seen
    EXPECT_TRUE(copy.has_changed().value());
    auto c = co_await rx.changed();
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(*rx.borrow_and_update(), 2);  // two sends, one change seen
    EXPECT_FALSE(rx.has_changed().value());
    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(rx.has_changed().value());
    EXPECT_TRUE(tx.send_if_modified([](int& v) {
      v = 7;
      return true;
    }));
    // A held snapshot never changes under the reader.
    auto snap = rx.borrow();
    CO_ASSERT_TRUE(tx.send(8));
    EXPECT_EQ(*snap, 7);
    // The sender goes: an unseen change is still reported, then the error.
    { auto drop = std::move(tx); }
    auto last = co_await rx.changed();
    EXPECT_TRUE(last);
    EXPECT_EQ(*rx.borrow_and_update(), 8);
    auto closed = co_await rx.changed();
    CO_ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "channel closed");
  }());
}

TEST_F(Sync, WatchSendWithoutReceiversStoresNothing) {
  auto [tx, rx] = async::watch<bool>(false);
  { auto drop = std::move(rx); }
  auto r = tx.send(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error());
  EXPECT_FALSE(*tx.borrow());
  EXPECT_FALSE(tx.send_replace(true));
  EXPECT_TRUE(*tx.borrow());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed().value());
}

TEST_F(Sync, WatchWakesWaiterOnAnotherThread) {
  auto [tx, rx] = async::watch<int>(0);
  std::thread setter([&tx] {
    std::this_thread::sleep_for(10ms);
    (void)tx.send(5);
  });
  auto v = rt.block_on([](async::WatchReceiver<int> rx) -> async::Task<int> {
    auto r = co_await rx.wait_for([](int v) { return v == 5; });
    co_return r ? **r : -1;
  }(rx));
  setter.join();
  EXPECT_EQ(v, 5);
}

// --- notify, one-shot, once cell -------------------------------------------

TEST_F(Sync, NotifyOneStoresOnePermitNotifyWaitersStoresNone) {
  rt.block_on([]() -> async::Task<void> {
    async::Notify n;
    n.notify_waiters();  // nobody waits: lost by design
    auto t = n.ticket();
    EXPECT_FALSE(t.try_take());
    n.notify_one();
    n.notify_one();  // still one permit
    co_await n.notified();
    auto t2 = n.ticket();
    EXPECT_FALSE(t2.try_take());
    // A ticket taken before notify_waiters sees it.
    auto t3 = n.ticket();
    n.notify_waiters();
    co_await t3.wait();
  }());
}

TEST_F(Sync, NotifyWaitersWakesEveryWaiter) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::Notify n;
    async::JoinSet<void> set;
    std::atomic<int> ready{0};
    for (int i = 0; i < 3; ++i) {
      set.spawn(ex, [](async::Notify n, std::atomic<int>& ready) -> async::Task<void> {
        auto t = n.ticket();
        ++ready;
        co_await t.wait();
      }(n, ready));
    }
    while (ready < 3) co_await async::sleep(1ms);
    n.notify_waiters();
    for (int i = 0; i < 3; ++i) {
      auto r = co_await set.join_next();
      CO_ASSERT_TRUE(r && *r);
    }
  }());
}

TEST_F(Sync, OneshotDropCases) {
  {
    auto [tx, rx] = async::oneshot<int>();
    { auto drop = std::move(tx); }
    auto r = rt.block_on(rx.recv());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel closed");
  }
  {
    auto [tx, rx] = async::oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto s = tx.send("lost");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "lost");
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::Empty);
    ASSERT_TRUE(tx.send(4));
    { auto drop = std::move(tx); }  // sent before the drop: still received
    EXPECT_EQ(rt.block_on(rx.recv()).value(), 4);
    EXPECT_FALSE(rt.block_on(rx.recv()));
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      rx.close();
    });
    rt.block_on(tx.closed());
    t.join();
    EXPECT_FALSE(tx.send(1));
  }
}

TEST_F(Sync, OnceCellSetGetWaitAndSingleInitializer) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::OnceCell<int> cell;
    EXPECT_EQ(cell.get(), nullptr);
    auto waiter = async::spawn(ex, [](async::OnceCell<int>& c) -> async::Task<int> {
      auto v = co_await c.wait();
      co_return *v;
    }(cell));
    co_await async::sleep(5ms);
    CO_ASSERT_TRUE(cell.set(3));
    EXPECT_EQ(cell.set(4).error(), 4);
    auto w = co_await waiter.join();
    EXPECT_EQ(w.value(), 3);

    // One runner for concurrent callers; a failing runner leaves the cell empty.
    async::OnceCell<std::string> once;
    std::atomic<int> runs{0};
    auto failing = [&]() -> async::Task<std::expected<std::string, std::string>> {
      ++runs;
      co_return std::unexpected(std::string("nope"));
    };
    auto f = co_await once.get_or_try_init(failing);
    CO_ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "nope");
    EXPECT_EQ(once.get(), nullptr);
    async::JoinSet<std::string> set;
    for (int i = 0; i < 4; ++i) {
      set.spawn(ex,
                [](async::OnceCell<std::string>& once,
                   std::atomic<int>& runs) -> async::Task<std::string> {
                  auto slow = [&]() -> async::Task<std::expected<std::string, std::string>> {
                    ++runs;
                    co_await async::sleep(10ms);
                    co_return std::string("done");
                  };
                  auto r = co_await once.get_or_try_init(slow);
                  co_return r ? **r : r.error();
                }(once, runs));
    }
    for (int i = 0; i < 4; ++i) {
      auto r = co_await set.join_next();
      CO_ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, "done");
    }
    EXPECT_EQ(runs, 2);
  }());
}

// --- mutex and semaphore ---------------------------------------------------------

TEST_F(Sync, MutexIsFifoUnderContentionAcrossThreads) {
  auto order = rt.block_on([]() -> async::Task<std::vector<int>> {
    auto ex = co_await async::current_executor;
    async::Mutex<std::vector<int>> m;
    auto first = co_await m.lock();
    async::JoinSet<void> set;
    // Queue 8 lockers in a known order while the lock is held.
    for (int i = 0; i < 8; ++i) {
      set.spawn(ex, [](async::Mutex<std::vector<int>>& m, int i) -> async::Task<void> {
        auto g = co_await m.lock();
        g->push_back(i);
        co_await async::sleep(1ms);  // hold it across a suspension
      }(m, i));
      while (m.waiters() < static_cast<std::size_t>(i + 1)) co_await async::sleep(1ms);
    }
    EXPECT_FALSE(m.try_lock().has_value());
    first.unlock();
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
    }
    auto g = co_await m.lock();
    co_return *g;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Sync, MutexExcludesAcrossTasksAndPlainThreads) {
  async::Mutex<long> m(0);
  std::thread plain([&m] {
    for (int i = 0; i < 2000; ++i) {
      auto g = m.blocking_lock();
      long v = *g;
      *g = v + 1;
    }
  });
  rt.block_on([](async::Mutex<long>& m) -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::JoinSet<void> set;
    for (int t = 0; t < 4; ++t) {
      set.spawn(ex, [](async::Mutex<long>& m) -> async::Task<void> {
        for (int i = 0; i < 500; ++i) {
          auto g = co_await m.lock();
          long v = *g;
          if (i % 50 == 0) co_await async::sleep(0ms);
          *g = v + 1;
        }
      }(m));
    }
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
      EXPECT_TRUE(*r);
    }
  }(m));
  plain.join();
  EXPECT_EQ(*m.blocking_lock(), 4000);
}

TEST_F(Sync, CancelledLockWaiterDoesNotLoseTheLock) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::AsyncMutex m;
    auto held = co_await m.lock();
    auto waiter = async::spawn(
        ex, [](async::AsyncMutex& m) -> async::Task<void> { auto g = co_await m.lock(); }(m));
    co_await async::sleep(5ms);
    waiter.abort();
    held.release();
    (void)co_await waiter.join();
    // Whether the waiter got it before the abort or not, the lock is free now.
    auto again = m.try_lock();
    EXPECT_TRUE(again.has_value());
  }());
}

TEST_F(Sync, SemaphorePermitsTravelAndCloseFailsWaiters) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    async::Semaphore slots(2);
    auto a = slots.try_acquire();
    auto b = slots.try_acquire();
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(slots.try_acquire().error(), async::TryAcquireError::NoPermits);
    auto waiter = async::spawn(ex, slots.acquire());
    co_await async::sleep(5ms);
    { auto moved = std::move(*a); }  // released with the moved permit
    auto got = co_await waiter.join();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(slots.available_permits(), 0u);
    auto blocked = async::spawn(ex, slots.acquire());
    co_await async::sleep(5ms);
    slots.close();
    auto closed = co_await blocked.join();
    CO_ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
    EXPECT_EQ(slots.try_acquire().error(), async::TryAcquireError::Closed);
  }());
}

// --- time ------------------------------------------------------------------------

TEST_F(Sync, IntervalSkipsMissedTicks) {
  rt.block_on([]() -> async::Task<void> {
    async::Interval iv(20ms);
    auto start = co_await iv.tick();    // first tick at once
    std::this_thread::sleep_for(75ms);  // fall behind by several periods
    auto late = co_await iv.tick();
    EXPECT_EQ(late, start + 20ms);  // one late tick...
    auto next = iv.next_due();
    // ...and the next stays on the grid, in the future: no burst.
    EXPECT_EQ((next - start) % 20ms, 0ms);
    EXPECT_GT(next, async::Clock::now() - 1ms);
    EXPECT_FALSE(iv.try_tick());
  }());
}

// --- select ----------------------------------------------------------------------

TEST_F(Sync, SelectIsFairAcrossAlwaysReadySourcesAndLosesNothing) {
  rt.block_on([]() -> async::Task<void> {
    auto [tx1, rx1] = async::unbounded_channel<int>();
    auto [tx2, rx2] = async::unbounded_channel<int>();
    auto [wtx, wrx] = async::watch<int>(0);
    async::Notify notify;
    async::Interval always(1ns);
    constexpr int kItems = 300;
    for (int i = 0; i < kItems; ++i) {
      CO_ASSERT_TRUE(tx1.send(i));
      CO_ASSERT_TRUE(tx2.send(i));
    }
    async::SelectRng rng(12345);
    std::map<std::size_t, int> wins;
    std::vector<int> got1, got2;
    for (int turn = 0; turn < 4 * kItems && (got1.size() < kItems || got2.size() < kItems);
         ++turn) {
      CO_ASSERT_TRUE(wtx.send(turn));  // the watch is always changed
      notify.notify_one();             // the notify always holds a permit
      auto r = co_await async::select(rng, async::on(rx1), async::on(rx2), async::on(wrx),
                                      async::on(always), async::on(notify));
      ++wins[r.index()];
      if (r.index() == 0) got1.push_back(std::get<0>(r).value());
      if (r.index() == 1) got2.push_back(std::get<1>(r).value());
    }
    // Every source got picked a fair share.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GT(wins[i], kItems / 2) << "branch " << i;
    // Nothing taken from a channel whose branch lost: drain what is left.
    for (;;) {
      auto v = rx1.try_recv();
      if (!v) break;
      got1.push_back(*v);
    }
    for (;;) {
      auto v = rx2.try_recv();
      if (!v) break;
      got2.push_back(*v);
    }
    std::vector<int> want(kItems);
    for (int i = 0; i < kItems; ++i) want[i] = i;
    EXPECT_EQ(got1, want);
    EXPECT_EQ(got2, want);
  }());
}

TEST_F(Sync, SelectWaitsForTheFirstReadyAndHonoursDisabledBranches) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(1);
    async::JoinSet<int> none;  // empty: never ready
    async::Deadline later = async::Deadline::after(1h);
    auto producer = async::spawn(ex, [](async::Sender<int> tx) -> async::Task<void> {
      co_await async::sleep(10ms);
      (void)co_await tx.send(9);
    }(tx));
    auto [otx, orx] = async::oneshot<int>();
    auto r = co_await async::select(async::on(none), async::on(later), async::on(rx),
                                    async::enabled(false, async::on(orx)));
    EXPECT_EQ(r.index(), 2u);
    EXPECT_EQ(std::get<2>(r).value(), 9);
    // A deadline that passes wins over sources that never get ready.
    auto soon = async::Deadline::after(5ms);
    auto r2 = co_await async::select(async::on(rx), async::on(soon), async::on(none));
    EXPECT_EQ(r2.index(), 1u);
    CO_ASSERT_TRUE(otx.send(1));
    auto r3 = co_await async::select(async::on(orx), async::on(later));
    EXPECT_EQ(r3.index(), 0u);
    (void)co_await producer.join();
  }());
}

TEST_F(Sync, SelectOverJoinHandleAndSignal) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto sigusr = async::Signals::listen(ex, {SIGUSR1});
    CO_ASSERT_TRUE(sigusr);
    auto h = async::spawn(ex, []() -> async::Task<int> {
      co_await async::sleep(1h);
      co_return 1;
    }());
    std::thread([] {
      std::this_thread::sleep_for(10ms);
      ::kill(::getpid(), SIGUSR1);
    }).detach();
    auto r = co_await async::select(async::on(h), async::on(*sigusr));
    CO_ASSERT_TRUE(r.index() == 1u);
    EXPECT_EQ(std::get<1>(r), SIGUSR1);
    h.abort();
    auto r2 = co_await async::select(async::on(h), async::on(*sigusr));
    CO_ASSERT_TRUE(r2.index() == 0u);
    EXPECT_TRUE(std::get<0>(r2).error().is_cancelled());
  }());
}

TEST_F(Sync, CancelledSelectTakesNothing) {
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto [tx, rx] = async::channel<int>(4);
    auto waiter = async::spawn(ex, [](async::Receiver<int>& rx) -> async::Task<int> {
      async::Deadline never = async::Deadline::after(1h);
      auto r = co_await async::select(async::on(rx), async::on(never));
      co_return r.index() == 0 ? std::get<0>(r).value_or(-1) : -2;
    }(rx));
    co_await async::sleep(5ms);
    waiter.abort();
    (void)co_await waiter.join();
    CO_ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_recv().value(), 5);
  }());
}
