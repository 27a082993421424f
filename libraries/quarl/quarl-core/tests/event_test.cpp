// The event channel and the subscription's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libraries/quarl/quarl-core/src/event/event.hpp"

namespace {

using namespace quarl_core;
using event::EventKind;
using event::EventType;
using event::RecvError;

event::Event make(EventKind kind, std::uint32_t pid = 7) {
  event::Event e;
  e.kind = kind;
  e.app_name = "Mail";
  e.pid = pid;
  e.timestamp = std::chrono::steady_clock::now();
  return e;
}

TEST(QuarlEvent, KindNumbersAndStateChangeEquality) {
  EXPECT_EQ(static_cast<int>(EventType::WindowActivated), 7);
  EXPECT_EQ(static_cast<int>(EventType::SelectionChanged), 9);
  EXPECT_EQ(static_cast<int>(EventType::Announcement), 13);
  EXPECT_EQ(static_cast<int>(event::StateFlag::Minimized), 11);
  EXPECT_EQ(EventKind::state_changed(event::StateFlag::Checked, true),
            EventKind::state_changed(event::StateFlag::Checked, true));
  EXPECT_NE(EventKind::state_changed(event::StateFlag::Checked, true),
            EventKind::state_changed(event::StateFlag::Checked, false));
  EXPECT_NE(EventKind::state_changed(event::StateFlag::Busy, true),
            EventKind::state_changed(event::StateFlag::Checked, true));
  EXPECT_EQ(EventKind::of(EventType::ValueChanged), EventKind::of(EventType::ValueChanged));
}

TEST(QuarlEvent, ChannelKeepsOrderAndEndsAfterTheLastSenderIsDrained) {
  auto [tx, rx] = event::channel();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  {
    event::EventSender second = tx;
    EXPECT_TRUE(tx.send(make(EventKind::of(EventType::ValueChanged), 1)));
    EXPECT_TRUE(second.send(make(EventKind::of(EventType::TextChanged), 2)));
  }
  EXPECT_TRUE(tx.send(make(EventKind::state_changed(event::StateFlag::Checked, true), 3)));
  { event::EventSender gone = std::move(tx); }
  std::vector<std::uint32_t> pids;
  for (;;) {
    auto e = rx.recv();
    if (!e) {
      EXPECT_EQ(e.error(), RecvError::Disconnected);
      break;
    }
    pids.push_back(e->pid);
  }
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(QuarlEvent, SendingAfterTheReceiverIsGoneDropsTheEvent) {
  auto ch = event::channel();
  event::EventSender tx = ch.sender;
  { event::EventReceiver rx = std::move(ch.receiver); }
  EXPECT_FALSE(tx.send(make(EventKind::of(EventType::FocusChanged))));
}

TEST(QuarlEvent, ABlockedReceiverWakesForAnEventFromAnotherThread) {
  auto [tx, rx] = event::channel();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(std::chrono::nanoseconds(-5)).error(), RecvError::Empty);
  std::thread producer([sender = std::move(tx)]() mutable {
    sender.send(make(EventKind::of(EventType::MenuOpened), 9));
  });
  auto e = rx.recv();
  producer.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind.type, EventType::MenuOpened);
  EXPECT_EQ(rx.recv_for(std::chrono::nanoseconds::max()).error(), RecvError::Disconnected);
}

TEST(QuarlEvent, SeveralProducersLoseNothingAndKeepTheirOwnOrder) {
  auto [tx, rx] = event::channel();
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kEach = 2000;
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        sender.send(make(EventKind::of(EventType::ValueChanged), p * kEach + i));
      }
    });
  }
  { event::EventSender drop = std::move(tx); }
  std::vector<std::uint32_t> next(kProducers, 0);
  std::uint32_t total = 0;
  for (auto e = rx.recv(); e; e = rx.recv()) {
    const std::uint32_t p = e->pid / kEach;
    ASSERT_LT(p, kProducers);
    EXPECT_EQ(e->pid % kEach, next[p]);
    ++next[p];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(QuarlEvent, SubscriptionStopsOnceWhetherUnsubscribedDroppedOrMoved) {
  std::atomic<int> stops{0};
  {
    auto [tx, rx] = event::channel();
    event::Subscription sub(std::move(rx), [&stops, sender = std::move(tx)]() mutable {
      ++stops;
      // The backend gives up its sender when it stops.
      sender.send(make(EventKind::of(EventType::WindowClosed)));
      event::EventSender drop = std::move(sender);
    });
    sub.unsubscribe();
    sub.unsubscribe();
    EXPECT_TRUE(sub.stopped());
    // Queued events remain readable after the stop, then the stream ends.
    auto e = sub.events().recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind.type, EventType::WindowClosed);
    EXPECT_EQ(sub.events().recv().error(), RecvError::Disconnected);
  }
  EXPECT_EQ(stops.load(), 1);
  {
    auto [tx, rx] = event::channel();
    event::Subscription a(std::move(rx), [&stops] { ++stops; });
    event::Subscription b = std::move(a);
    EXPECT_TRUE(a.stopped());
  }
  EXPECT_EQ(stops.load(), 2);
  {
    auto c1 = event::channel();
    auto c2 = event::channel();
    event::Subscription a(std::move(c1.receiver), [&stops] { ++stops; });
    event::Subscription b(std::move(c2.receiver), [&stops] { stops += 10; });
    a = std::move(b);  // a's own subscription stops here
    EXPECT_EQ(stops.load(), 3);
  }
  EXPECT_EQ(stops.load(), 13);
}

}  // namespace
