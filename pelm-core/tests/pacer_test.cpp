#include "pelm-core/src/pacer/pacer.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "pelm-core/tests/support/manual_clock.hpp"

namespace pelm_core::pacer {
namespace {

using pelm_test::ManualClock;

// Records what the worker sent, in order.
struct SendLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> sizes;
  bool fail = false;

  SendOperation op() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard g(m);
      sizes.push_back(b.size());
      cv.notify_all();
      return !fail;
    };
  }
  std::vector<std::size_t> sent() {
    std::lock_guard g(m);
    return sizes;
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return sizes.size() >= n; });
  }
};

// Counts how often a send operation was destroyed without being called.
struct DropProbe {
  std::shared_ptr<int> dropped = std::make_shared<int>(0);
  SendOperation op() {
    struct Guard {
      std::shared_ptr<int> counter;
      bool called = false;
      ~Guard() {
        if (counter && !called) ++*counter;
      }
    };
    auto g = std::make_shared<Guard>();
    g->counter = dropped;
    return [g](std::span<const std::uint8_t>) {
      g->called = true;
      return true;
    };
  }
};

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    pacer = Pacer::create(clock);
    ASSERT_TRUE(clock->settle());  // the worker has read its start time
  }

  void queue(std::size_t size) {
    ASSERT_TRUE(pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(size, 0x55), log.op()}));
    clock->poke();
    ASSERT_TRUE(clock->settle());
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock->advance_ms(10);
      ASSERT_TRUE(clock->settle());
    }
  }
  std::int64_t tokens() {
    pelm_base::MutexLock g(pacer->shared()->mutex);
    return pacer->shared()->tokens;
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Pacer> pacer;
  SendLog log;
};

TEST_F(PacerTest, InitialTickAndRate) {
  EXPECT_EQ(pacer->shared()->tick_ns.load(), 10'000'000u);
  EXPECT_EQ(pacer->rate(), 1'875'000u);
  EXPECT_EQ(bucket_capacity(1'875'000), 562'500);
  EXPECT_EQ(bucket_capacity(625'000), 187'500);
  EXPECT_EQ(bucket_capacity(7), 2);
}

TEST_F(PacerTest, IdleSecondFillsTheBucketOnlyToCapacity) {
  clock->advance_ms(1000);
  ASSERT_TRUE(clock->settle());
  queue(562'500);
  queue(1);
  // The first refill after 1 s adds 1,875,000 but the bucket holds 562,500.
  tick(0);
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({562'500}));
  EXPECT_EQ(tokens(), 0);
  EXPECT_EQ(pacer->queued_bytes(), 1u);
  tick();
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({562'500, 1}));
  EXPECT_EQ(tokens(), 18'750 - 1);
  EXPECT_EQ(pacer->take_sent_bytes(), 562'501u);
  EXPECT_EQ(pacer->take_sent_bytes(), 0u);
}

TEST_F(PacerTest, OversizeMessageGoesWhenTheBucketIsFull) {
  queue(600'000);
  queue(10'000);
  // 18,750 tokens per 10 ms tick; full (562,500) after 30 ticks.
  tick(29);
  EXPECT_TRUE(log.sent().empty());
  EXPECT_EQ(tokens(), 29 * 18'750);
  tick();
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({600'000}));
  EXPECT_EQ(tokens(), -37'500);
  // The next message waits until the tokens cover it: -37,500 + 3 x 18,750.
  tick(2);
  EXPECT_EQ(log.sent().size(), 1u);
  tick();
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({600'000, 10'000}));
  EXPECT_EQ(pacer->queued_bytes(), 0u);
}

TEST_F(PacerTest, SmallerMessageNeverOvertakesAnOlderOne) {
  queue(100'000);
  queue(10);
  tick(5);  // 93,750 tokens: enough for the small one, not for the first
  EXPECT_TRUE(log.sent().empty());
  tick();
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({100'000, 10}));
}

TEST_F(PacerTest, ClearEmptiesTheBucketAsWellAsTheQueue) {
  queue(1000);
  tick();  // 18,750 tokens, 1,000 spent
  ASSERT_EQ(log.sent().size(), 1u);
  EXPECT_EQ(tokens(), 17'750);
  DropProbe probe;
  ASSERT_TRUE(pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(5, 1), probe.op()}));
  pacer->clear();
  EXPECT_EQ(*probe.dropped, 1);
  EXPECT_EQ(tokens(), 0);
  EXPECT_EQ(pacer->queued_bytes(), 0u);
  // 30,000 bytes would go at the next refill with the old tokens; after the
  // clear they take two.
  queue(30'000);
  tick();
  EXPECT_EQ(log.sent().size(), 1u);
  tick();
  EXPECT_EQ(log.sent().size(), 2u);
}

TEST_F(PacerTest, RateChangeTakesEffectAtTheNextRefill) {
  pacer->set_rate(0);
  queue(1000);
  tick(5);
  EXPECT_TRUE(log.sent().empty());
  EXPECT_EQ(tokens(), 0);
  // The rounds at rate 0 still move the refill time: one tick's worth only.
  pacer->set_rate(100'000);  // 1,000 bytes per 10 ms
  clock->poke();
  ASSERT_TRUE(clock->settle());
  tick();
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({1000}));
  EXPECT_EQ(tokens(), 0);
}

TEST_F(PacerTest, TickChangeTakesEffectAtTheNextWait) {
  queue(100'000);
  pacer->set_tick_ns(2'000'000);  // the worker is already waiting for a 10 ms tick
  clock->advance_ms(2);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(tokens(), 0);  // still inside the 10 ms wait
  clock->advance_ms(8);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(tokens(), 18'750);
  clock->advance_ms(2);  // now 2 ms ticks
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(tokens(), 18'750 + 3'750);
}

TEST_F(PacerTest, FailedSendsAreCountedAndNotRetried) {
  log.fail = true;
  queue(100);
  queue(200);
  tick();
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({100, 200}));
  EXPECT_EQ(pacer->take_send_failures(), 2u);
  EXPECT_EQ(pacer->take_send_failures(), 0u);
  EXPECT_EQ(pacer->take_sent_bytes(), 0u);
  tick(3);
  EXPECT_EQ(log.sent().size(), 2u);
}

TEST_F(PacerTest, RefusesEmptyPacketsAndEverythingAfterStop) {
  DropProbe probe;
  EXPECT_FALSE(pacer->send_packet(PacedPacket{{}, probe.op()}));
  EXPECT_EQ(*probe.dropped, 1);
  EXPECT_EQ(pacer->queued_bytes(), 0u);

  ASSERT_TRUE(pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(10, 1), probe.op()}));
  pacer->stop();
  EXPECT_EQ(*probe.dropped, 2);  // the queued one is dropped uncalled
  EXPECT_FALSE(pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(10, 1), probe.op()}));
  EXPECT_EQ(*probe.dropped, 3);
  EXPECT_EQ(pacer->queued_bytes(), 0u);
}

TEST_F(PacerTest, MessagesOverThePeersMaximumAreRefusedAsFailures) {
  pacer->set_max_message_size(65'536);
  DropProbe probe;
  EXPECT_FALSE(pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(65'537, 1), probe.op()}));
  EXPECT_EQ(*probe.dropped, 1);
  EXPECT_EQ(pacer->take_send_failures(), 1u);
  queue(65'536);
  tick(4);
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({65'536}));
  // A maximum lowered while a message waits: it is dropped at its turn.
  queue(40'000);
  pacer->set_max_message_size(16'384);
  tick(3);
  EXPECT_EQ(log.sent().size(), 1u);
  EXPECT_EQ(pacer->take_send_failures(), 1u);
  EXPECT_EQ(pacer->queued_bytes(), 0u);
}

TEST_F(PacerTest, StopTwiceJoinsOnceAndReleasesTheWorker) {
  std::weak_ptr<Shared> shared = pacer->shared();
  pacer->stop();
  pacer->stop();
  EXPECT_EQ(shared.use_count(), 1);  // only the handle holds the state now
  pacer.reset();
  EXPECT_TRUE(shared.expired());
}

TEST(Pacer, LastReferenceDroppedOnTheWorkerDetaches) {
  auto clock = std::make_shared<ManualClock>();
  auto pacer = Pacer::create(clock);
  ASSERT_TRUE(clock->settle());
  std::weak_ptr<Shared> shared = pacer->shared();
  std::weak_ptr<Pacer> weak = pacer;
  // The send operation owns the last reference; the worker destroys it after
  // the call, so stop() runs on the worker thread itself.
  std::shared_ptr<Pacer> keep = pacer;
  ASSERT_TRUE(pacer->send_packet(PacedPacket{
      std::vector<std::uint8_t>(10, 1),
      [keep = std::move(keep)](std::span<const std::uint8_t>) mutable { return true; }}));
  pacer.reset();
  EXPECT_FALSE(weak.expired());
  clock->advance_ms(10);
  for (int i = 0; i < 2000 && !shared.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(shared.expired());
}

// The encoder queues while the session clears and the worker sends: under the
// queue's lock the counter must always be the sum of the queued messages, and
// after the run it must not have wrapped.
TEST(Pacer, QueuedBytesMatchTheQueueWhileClearRacesTheEncoder) {
  auto pacer = Pacer::create();
  pacer->set_tick_ns(0);
  pacer->set_rate(50'000'000);
  Shared& s = *pacer->shared();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> checks{0};

  auto sum_of_queue = [&s]() PELM_REQUIRES(s.mutex) {
    std::uint64_t sum = 0;
    for (const auto& p : s.queue) sum += p.bytes.size();
    return sum;
  };
  std::thread encoder([&] {
    std::size_t size = 1;
    while (!done.load()) {
      pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(size, 7),
                                     [](std::span<const std::uint8_t>) { return true; }});
      size = size % 1500 + 1;
    }
  });
  std::thread session([&] {
    while (!done.load()) {
      pacer->clear();
      std::this_thread::yield();
    }
  });
  std::thread checker([&] {
    while (!done.load()) {
      pelm_base::MutexLock lock(s.mutex);
      if (s.queued_bytes.load() != sum_of_queue()) mismatches.fetch_add(1);
      checks.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && mismatches.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done.store(true);
  encoder.join();
  session.join();
  checker.join();

  EXPECT_GT(checks.load(), 0u);
  EXPECT_EQ(mismatches.load(), 0u);
  {
    pelm_base::MutexLock lock(s.mutex);
    EXPECT_EQ(s.queued_bytes.load(), sum_of_queue());
  }
  EXPECT_LT(pacer->queued_bytes(), std::uint64_t{1} << 40);  // never wrapped
  pacer->stop();
  EXPECT_EQ(pacer->queued_bytes(), 0u);
}

bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

TEST(Pacer, RealClockSendsInOrderOnItsNamedThread) {
  auto pacer = Pacer::create();
  pacer->set_tick_ns(2'000'000);
  pacer->set_rate(10'000'000);
  SendLog log;
  for (std::size_t size : {3000u, 1u, 2000u}) {
    ASSERT_TRUE(pacer->send_packet(PacedPacket{std::vector<std::uint8_t>(size, 1), log.op()}));
  }
  ASSERT_TRUE(log.wait_for_count(3));
  EXPECT_EQ(log.sent(), std::vector<std::size_t>({3000, 1, 2000}));
  EXPECT_TRUE(thread_named("pelm-pacer"));
}

}  // namespace
}  // namespace pelm_core::pacer
