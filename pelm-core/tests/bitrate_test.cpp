#include "pelm-core/src/bitrate/bitrate.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pelm-core/tests/support/manual_clock.hpp"

namespace pelm_core::bitrate {
namespace {

Sample at(std::uint64_t now, std::uint64_t backlog = 0) {
  Sample s;
  s.now_ms = now;
  s.backlog_bytes = backlog;
  return s;
}

Sample with_stats(std::uint64_t now, std::uint32_t received, std::uint32_t lost,
                  std::uint32_t cong_a = 0, std::uint32_t cong_b = 0, double delay_a = 0.0,
                  double delay_b = 0.0) {
  Sample s = at(now);
  s.has_stats = true;
  s.received_count = received;
  s.lost_count = lost;
  s.congestion_count_a = cong_a;
  s.congestion_count_b = cong_b;
  s.delay_a = delay_a;
  s.delay_b = delay_b;
  return s;
}

TEST(Bitrate, StartsAtTheClampedStartTarget) {
  EXPECT_EQ(BitrateAdaptation().target_bps(), 2'000'000u);
  Settings low;
  low.start_bps = 1000;
  EXPECT_EQ(BitrateAdaptation(low).target_bps(), 250'000u);
  Settings bad;
  bad.min_bps = 5;
  bad.max_bps = 4;
  EXPECT_THROW(BitrateAdaptation{bad}, std::invalid_argument);
}

TEST(Bitrate, SampleAtTimeZeroChangesNothing) {
  BitrateAdaptation c;
  Sample s = with_stats(0, 10, 10);
  s.send_failed = true;
  const auto before = c.state();
  EXPECT_EQ(c.update(s), (UpdateResult{2'000'000, kUsageNeither, false}));
  EXPECT_EQ(c.state().last_sample_ms, before.last_sample_ms);
  EXPECT_EQ(c.state().congested_streak, 0u);
}

// Which statistics signal congestion: a second signalling report in a row
// decreases; a first one only counts.
TEST(Bitrate, CongestionSignalTable) {
  struct Case {
    const char* name;
    Sample stats;
    bool congests;
  };
  const std::vector<Case> cases = {
      {"10 of 100 lost", with_stats(0, 90, 10), true},
      {"9 of 100 lost", with_stats(0, 91, 9), false},
      {"2 of 20 lost", with_stats(0, 18, 2), true},
      {"1 lost of 1", with_stats(0, 0, 1), false},
      {"1 lost of 2", with_stats(0, 1, 1), false},
      {"counter a 4", with_stats(0, 100, 0, 4, 0), false},
      {"counter a 5", with_stats(0, 100, 0, 5, 0), true},
      {"counter b 8", with_stats(0, 100, 0, 0, 8), false},
      {"counter b 9", with_stats(0, 100, 0, 0, 9), true},
      {"delay a 15.0", with_stats(0, 100, 0, 0, 0, 15.0), false},
      {"delay a 15.001", with_stats(0, 100, 0, 0, 0, 15.001), true},
      {"delay b 45.0", with_stats(0, 100, 0, 0, 0, 0.0, 45.0), false},
      {"delay b 45.001", with_stats(0, 100, 0, 0, 0, 0.0, 45.001), true},
      {"delay a 20 with nothing received", with_stats(0, 0, 0, 0, 0, 20.0), false},
      {"infinite delay", with_stats(0, 100, 0, 0, 0, INFINITY, INFINITY), false},
  };
  for (const auto& c : cases) {
    BitrateAdaptation ctl;
    ctl.update(at(1000));  // records the time only
    Sample first = c.stats;
    first.now_ms = 1250;
    const auto r1 = ctl.update(first);
    EXPECT_FALSE(r1.changed) << c.name;
    EXPECT_EQ(ctl.state().congested_streak, c.congests ? 1u : 0u) << c.name;
    EXPECT_FALSE(ctl.state().congested) << c.name;
    Sample second = c.stats;
    second.now_ms = 1500;
    const auto r2 = ctl.update(second);
    EXPECT_EQ(ctl.state().congested, c.congests) << c.name;
    if (c.congests) {
      EXPECT_EQ(r2, (UpdateResult{1'700'000, kUsageOveruse, true})) << c.name;
    } else {
      EXPECT_FALSE(r2.changed) << c.name;
      EXPECT_EQ(r2.usage, kUsageRoomToGrow) << c.name;
    }
  }
}

TEST(Bitrate, CongestedStateClearsAfterTwoClearReportsOrTimesOut) {
  BitrateAdaptation c;
  c.update(at(1000));
  c.update(with_stats(1250, 90, 10));
  EXPECT_TRUE(c.update(with_stats(1500, 90, 10)).changed);
  EXPECT_TRUE(c.state().congested);
  EXPECT_EQ(c.update(with_stats(1750, 100, 0)).usage, kUsageOveruse);  // one clear: still congested
  EXPECT_EQ(c.update(with_stats(2000, 100, 0)).usage, kUsageRoomToGrow);  // cleared
  EXPECT_FALSE(c.state().congested);

  BitrateAdaptation t;
  t.update(at(1000));
  t.update(with_stats(1250, 90, 10));
  t.update(with_stats(1500, 90, 10));
  ASSERT_TRUE(t.state().congested);
  // No statistics for 2000 ms: the congested state is forgotten.
  EXPECT_EQ(t.update(at(3250)).usage, kUsageOveruse);
  EXPECT_TRUE(t.state().congested);
  const auto r = t.update(at(3500));
  EXPECT_FALSE(t.state().congested);
  EXPECT_EQ(t.state().last_feedback_ms, 0u);
  EXPECT_EQ(r.usage, kUsageRoomToGrow);
}

TEST(Bitrate, BacklogOveruseAfter750Milliseconds) {
  BitrateAdaptation c;
  std::vector<std::uint64_t> overuse;
  UpdateResult last;
  for (std::uint64_t t : {1000u, 1250u, 1500u, 1750u}) {
    last = c.update(at(t, 300'000));
    overuse.push_back(c.state().overuse_ms);
  }
  // 0, 250, 500, then 750 which decreases and resets the count.
  EXPECT_EQ(overuse, (std::vector<std::uint64_t>{0, 250, 500, 0}));
  EXPECT_EQ(last, (UpdateResult{1'700'000, kUsageOveruse, true}));
  EXPECT_EQ(c.state().last_decrease_ms, 1750u);
}

TEST(Bitrate, DrainingBacklogIsNoOveruse) {
  BitrateAdaptation c;
  c.update(at(1000, 400'000));
  c.update(at(1250, 400'000));
  c.update(at(1500, 400'000));
  ASSERT_EQ(c.state().overuse_ms, 500u);
  const auto r = c.update(at(1750, 300'000));  // fell by 100,000
  EXPECT_EQ(c.state().overuse_ms, 0u);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.usage, kUsageNeither);
  // A fall of less than 32,768 is not draining.
  BitrateAdaptation d;
  d.update(at(1000, 300'000));
  d.update(at(1250, 300'000));
  d.update(at(1500, 300'000));
  EXPECT_TRUE(d.update(at(1750, 280'000)).changed);
}

TEST(Bitrate, BacklogBetweenHighAndOveruseWearsTheCountDown) {
  BitrateAdaptation c;
  c.update(at(1000, 270'000));
  c.update(at(1250, 270'000));
  c.update(at(1500, 270'000));
  ASSERT_EQ(c.state().overuse_ms, 500u);
  // Between 32,768 and 262,144, and a fall of less than 32,768 (not draining).
  const auto r = c.update(at(1750, 240'000));
  EXPECT_EQ(c.state().overuse_ms, 250u);
  EXPECT_FALSE(r.changed);  // above the high mark: no growth either
  EXPECT_EQ(r.usage, kUsageNeither);
}

TEST(Bitrate, SendFailureDecreasesAtOnceThenHolds) {
  BitrateAdaptation c;
  Sample fail = at(1000);
  fail.send_failed = true;
  EXPECT_EQ(c.update(fail), (UpdateResult{1'700'000, kUsageOveruse, true}));
  // Within the decrease interval: no second decrease, no growth.
  fail.now_ms = 1500;
  EXPECT_EQ(c.update(fail), (UpdateResult{1'700'000, kUsageOveruse, false}));
  EXPECT_FALSE(c.update(at(1999)).changed);
  EXPECT_EQ(c.state().ideal_bps, 1'700'000.0);
  fail.now_ms = 2000;
  EXPECT_EQ(c.update(fail).target_bps, 1'445'000u);
}

TEST(Bitrate, GrowthReaches2062526OnTheSixteenthStep) {
  BitrateAdaptation c;
  ASSERT_FALSE(c.update(at(1000)).changed);  // first sample only records the time
  double expected_ideal = 2'000'000.0;
  for (int step = 1; step <= 16; ++step) {
    const auto r = c.update(at(1000 + 250 * static_cast<std::uint64_t>(step)));
    expected_ideal += std::max((std::pow(1.08, 0.025) - 1.0) * expected_ideal, 2'500.0);
    EXPECT_EQ(r.usage, kUsageRoomToGrow);
    if (step < 16) {
      EXPECT_FALSE(r.changed) << step;
      EXPECT_DOUBLE_EQ(c.state().ideal_bps, expected_ideal) << step;
    } else {
      EXPECT_TRUE(r.changed);
      EXPECT_EQ(r.target_bps, 2'062'526u);
    }
  }
  EXPECT_NEAR(std::pow(1.08, 0.025) - 1.0, 3852.0 / 2'000'000.0, 1e-6);
}

TEST(Bitrate, GrowthStopsAtMaxAndUsesTheFloorAtLowRates) {
  Settings s;
  s.start_bps = 11'990'000;
  BitrateAdaptation c(s);
  c.update(at(1000));
  const auto r = c.update(at(2000));
  EXPECT_EQ(r, (UpdateResult{12'000'000, kUsageRoomToGrow, true}));  // max applies below 3 %

  Settings low;
  low.start_bps = 250'000;
  BitrateAdaptation l(low);
  l.update(at(1000));
  l.update(at(2000));  // dt 1000: at least 100,000 x 0.1 = 10,000 bit/s
  EXPECT_DOUBLE_EQ(l.state().ideal_bps, 260'000.0);
  EXPECT_TRUE(l.update(at(3000)).changed);
  EXPECT_EQ(l.target_bps(), 270'000u);
}

TEST(Bitrate, LongGapsCountAsOneSecond) {
  BitrateAdaptation c;
  c.update(at(1000));
  c.update(at(60'000));
  // dt is capped at 1000 ms: +15,451 bit/s, below the 3 % step, kept in the ideal.
  const double one_second = 2'000'000.0 * (std::pow(1.08, 0.1) - 1.0) + 2'000'000.0;
  EXPECT_DOUBLE_EQ(c.state().ideal_bps, one_second);
  EXPECT_EQ(c.target_bps(), 2'000'000u);
}

TEST(Bitrate, DecreaseBelowMinimumIsClampedAndApplied) {
  Settings s;
  s.start_bps = 255'000;
  BitrateAdaptation c(s);
  Sample fail = at(1000);
  fail.send_failed = true;
  EXPECT_EQ(c.update(fail), (UpdateResult{250'000, kUsageOveruse, true}));
  fail.now_ms = 3000;
  EXPECT_EQ(c.update(fail), (UpdateResult{250'000, kUsageOveruse, false}));
}

TEST(Bitrate, SamplesCloserThanTheIntervalAreSkippedUnlessUrgent) {
  BitrateAdaptation c;
  c.update(at(1000));
  const auto before = c.state();
  c.update(at(1100, 500'000));
  EXPECT_EQ(c.state().last_sample_ms, before.last_sample_ms);
  EXPECT_EQ(c.state().last_backlog, before.last_backlog);
  c.update(with_stats(1100, 100, 0));
  EXPECT_EQ(c.state().last_sample_ms, 1100u);
  EXPECT_EQ(c.state().last_feedback_ms, 1100u);
}

TEST(Bitrate, PacerRateForTarget) {
  EXPECT_EQ(pacer_rate_for_target(2'000'000), 625'000u);
  EXPECT_EQ(pacer_rate_for_target(250'000), 625'000u);
  EXPECT_EQ(pacer_rate_for_target(3'400'000), 1'062'500u);
  EXPECT_EQ(pacer_rate_for_target(2'062'526), 644'540u);  // 5,156,315 / 8 rounded up
  EXPECT_EQ(pacer_rate_for_target(12'000'000), 3'750'000u);
}

// The sampling step around the controller.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : pacer(pacer::Pacer::create(std::make_shared<pelm_test::ManualClock>())) {}

  std::optional<AppliedSample> apply(std::uint64_t now, bool failed = false,
                                     const arc::VideoReceiveStats* stats = nullptr) {
    return apply_receive_stats(
        mutex, controller, *pacer, now, [this] { return buffered; }, encoder_target, last_sample,
        250, failed, stats);
  }

  pelm_base::Mutex mutex;
  BitrateAdaptation controller;
  std::shared_ptr<pacer::Pacer> pacer;
  std::atomic<std::uint32_t> encoder_target{2'000'000};
  std::atomic<std::uint64_t> last_sample{0};
  std::uint64_t buffered = 0;
};

TEST_F(ApplyTest, SecondSampleWithin250msIsSkipped) {
  ASSERT_TRUE(apply(1000).has_value());
  EXPECT_EQ(last_sample.load(), 1000u);
  pacer->shared()->send_failures.store(0);
  EXPECT_FALSE(apply(1100).has_value());
  EXPECT_EQ(last_sample.load(), 1000u);
  EXPECT_TRUE(apply(1250).has_value());
}

TEST_F(ApplyTest, PacerFailuresDecreaseAndSetTheRate) {
  Settings s;
  s.start_bps = 4'000'000;
  controller = BitrateAdaptation(s);
  ASSERT_TRUE(apply(1000).has_value());
  pacer->shared()->send_failures.store(3);
  pacer->shared()->sent_bytes.store(99);
  auto r = apply(1100);  // counted pacer failures alone do not bypass the interval
  EXPECT_FALSE(r.has_value());
  r = apply(1300);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->sample.send_failed);
  EXPECT_EQ(r->result, (UpdateResult{3'400'000, kUsageOveruse, true}));
  EXPECT_EQ(encoder_target.load(), 3'400'000u);
  EXPECT_EQ(pacer->rate(), 1'062'500u);
  EXPECT_EQ(r->pacer_rate, 1'062'500u);
  EXPECT_EQ(pacer->shared()->send_failures.load(), 0u);
  EXPECT_EQ(pacer->shared()->sent_bytes.load(), 0u);
}

TEST_F(ApplyTest, FailureFlagAndStatisticsBypassTheInterval) {
  ASSERT_TRUE(apply(1000).has_value());
  auto r = apply(1010, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->result.changed);
  arc::VideoReceiveStats stats;
  stats.version = 1;
  stats.received_count = 50;
  stats.delay_a = 20'000;  // 20.0 after division
  r = apply(1020, false, &stats);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->sample.has_stats);
  EXPECT_EQ(r->sample.delay_a, 20.0);
  EXPECT_EQ(controller.state().congested_streak, 1u);
}

TEST_F(ApplyTest, BacklogIsTheLargerOfChannelAndPacer) {
  buffered = 1234;
  auto r = apply(1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sample.backlog_bytes, 1234u);
  pacer->shared()->queued_bytes.store(5000);
  r = apply(1300);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sample.backlog_bytes, 5000u);
  EXPECT_EQ(pacer->rate(), pacer::kInitialRate);  // unchanged target leaves the rate alone
}

}  // namespace
}  // namespace pelm_core::bitrate
