#include "pelm-base/src/async/thread_keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using pelm_base::async::ThreadKeeper;
using namespace std::chrono_literals;

// A thread's body that holds until released.
struct Gate {
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

TEST(ThreadKeeper, JoinsASpawnedThreadOnceItsBodyHasEnded) {
  ThreadKeeper keeper;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> ran{false};
  keeper.spawn("keeper-test", [gate, &ran] {
    gate->wait();
    ran = true;
  });
  // Still in its body: a bounded wait returns with it running.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(keeper.join_for(50ms), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(keeper.size(), 1u);
  gate->release();
  EXPECT_EQ(keeper.join_for(10s), 0u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(keeper.size(), 0u);
}

TEST(ThreadKeeper, AnAdoptedThreadIsJoinedWhenItSaysItEnded) {
  ThreadKeeper keeper;
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([gate, ended] {
    gate->wait();
    ended->store(true);
  });
  keeper.adopt(std::move(t), [ended] { return ended->load(); });
  EXPECT_EQ(keeper.join_for(20ms), 1u);
  gate->release();
  EXPECT_EQ(keeper.join_for(10s), 0u);
}

// A thread cannot join itself: it hands its own handle over and ends.
TEST(ThreadKeeper, AThreadHandsItsOwnHandleOver) {
  ThreadKeeper keeper;
  struct Self {
    std::mutex mu;
    std::thread handle;
    std::atomic<bool> handed{false};
  };
  auto self = std::make_shared<Self>();
  {
    std::lock_guard lock(self->mu);
    self->handle = std::thread([self, &keeper] {
      std::lock_guard lock(self->mu);
      keeper.adopt_current(std::move(self->handle));
      self->handed = true;
    });
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !self->handed && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(self->handed);
  EXPECT_EQ(keeper.join_for(10s), 0u);
  EXPECT_EQ(keeper.size(), 0u);
  std::lock_guard lock(self->mu);
  EXPECT_FALSE(self->handle.joinable());
}

// Handing a thread over joins those that ended meanwhile, so a keeper that
// is given threads again and again holds only the running ones.
TEST(ThreadKeeper, EndedThreadsDoNotPileUp) {
  ThreadKeeper keeper;
  auto gate = std::make_shared<Gate>();
  keeper.spawn("", [gate] { gate->wait(); });
  for (int i = 0; i < 20; ++i) keeper.spawn("", [] {});
  // Each handover joins what has ended by then; without that the count
  // would only grow.
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !settled && std::chrono::steady_clock::now() < until;) {
    keeper.spawn("", [] {});
    settled = keeper.size() <= 2;
    if (!settled) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(settled) << keeper.size();
  gate->release();
  EXPECT_EQ(keeper.join_for(10s), 0u);
}

// A keeper that goes while a thread is stuck waits only its bounded time.
TEST(ThreadKeeper, GoingWithAStuckThreadWaitsABoundedTime) {
  auto gate = std::make_shared<Gate>();
  const auto before = std::chrono::steady_clock::now();
  {
    ThreadKeeper keeper;
    keeper.spawn("", [gate] { gate->wait(); });
  }
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, ThreadKeeper::kExitWait - 10ms);
  EXPECT_LT(waited, ThreadKeeper::kExitWait + 5s);
  gate->release();  // the thread ends on its own; it holds its gate
}

}  // namespace
