#include "pelm-core/src/bitrate/queue_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace pelm_core::bitrate {
namespace {

arc::VideoReceiveStats report(std::uint32_t received, double queue_ms) {
  arc::VideoReceiveStats s{};
  s.version = 1;
  s.received_count = received;
  s.delay_b = static_cast<std::int32_t>(queue_ms * 1000.0);
  return s;
}

// A narrow link whose sender's transport takes every frame and queues what
// the link cannot carry yet, and an operator's side that reports every
// 250 ms the least queueing delay of the frames that arrived in the
// interval; the report reaches the sender 20 ms later.
struct ScriptedLink {
  double bytes_per_ms;
  double busy_until = 0;  // when the link has carried everything it was given
  struct Frame {
    double sent, arrived;
  };
  std::vector<Frame> frames;
  double base = 1e18;  // the least transit time seen: the empty path

  void send(double now, double bytes) {
    const double start = std::max(now, busy_until);
    busy_until = start + bytes / bytes_per_ms;
    frames.push_back({now, busy_until});
  }
  // The report of the interval that ends at `now`.
  std::optional<arc::VideoReceiveStats> report_until(double now) {
    std::uint32_t n = 0;
    double least = 1e18;
    for (const Frame& f : frames) {
      if (f.arrived < now - 250 || f.arrived >= now) continue;
      ++n;
      least = std::min(least, f.arrived - f.sent);
    }
    if (n == 0) return report(0, 0);
    base = std::min(base, least);
    return report(n, least - base);
  }
};

struct RunResult {
  double max_age_ms = 0;      // the longest a frame took to arrive
  double longest_gap_ms = 0;  // between frames that went out
  std::uint64_t sent = 0;
};

// 60 s of a screen that changes 30 times a second with frames of
// `frame_bytes`, over `link`; with the guard, or every frame sent.
RunResult run(ScriptedLink link, double frame_bytes, bool guarded) {
  QueueGuard guard(2000);
  std::deque<std::pair<std::uint64_t, arc::VideoReceiveStats>> on_the_way;
  RunResult out;
  double last_sent = 0;
  auto send = [&](std::uint64_t now) {
    link.send(static_cast<double>(now), frame_bytes);
    if (out.sent > 0) {
      out.longest_gap_ms = std::max(out.longest_gap_ms, static_cast<double>(now) - last_sent);
    }
    last_sent = static_cast<double>(now);
    ++out.sent;
  };
  for (std::uint64_t now = 1; now <= 60'000; ++now) {
    if (now % 250 == 0) on_the_way.emplace_back(now + 20, *link.report_until(now));
    while (!on_the_way.empty() && on_the_way.front().first <= now) {
      // The stream asks for a frame when a hold ends: it goes out at once.
      if (guard.on_report(now, on_the_way.front().second) && guarded) send(now);
      on_the_way.pop_front();
    }
    if (now % 33 == 0 && (!guarded || guard.admit(now))) send(now);
  }
  for (const auto& f : link.frames) out.max_age_ms = std::max(out.max_age_ms, f.arrived - f.sent);
  return out;
}

// 1500-byte frames 30 times a second (360 kbit/s) over 250 kbit/s: sent as
// they come, each one arrives later than the one before, 26 s late by the
// end; held back while the operator reports a queue, none is a second late
// and the picture still changes more than once a second.
TEST(QueueGuard, KeepsFramesFreshOnALinkNarrowerThanTheVideo) {
  const ScriptedLink narrow{250'000.0 / 8 / 1000};
  const RunResult unguarded = run(narrow, 1500, false);
  EXPECT_GT(unguarded.max_age_ms, 20'000);
  const RunResult guarded = run(narrow, 1500, true);
  EXPECT_LT(guarded.max_age_ms, 1000);
  // Frames come every 33 ms: the first after the interval goes.
  EXPECT_LE(guarded.longest_gap_ms, QueueGuard::kHeldFrameIntervalMs + 33);
  // The link stays busy: most of what it carries goes out.
  EXPECT_GT(static_cast<double>(guarded.sent) * 1500, 0.7 * 60 * 250'000.0 / 8);
}

// A link with room for the video: nothing is held back.
TEST(QueueGuard, LetsEverythingThroughWhenTheLinkHasRoom) {
  const RunResult wide = run(ScriptedLink{1'000'000.0 / 8 / 1000}, 1500, true);
  EXPECT_EQ(wide.sent, 60'000u / 33);
  EXPECT_LT(wide.max_age_ms, 50);
}

TEST(QueueGuard, HoldsAtMostAFrameIntervalForAPeerThatAlwaysReportsAQueue) {
  QueueGuard guard(2000);
  std::uint64_t admitted = 0;
  for (std::uint64_t now = 1; now <= 10'250; ++now) {
    if (now % 250 == 0) {
      EXPECT_FALSE(guard.on_report(now, report(7, 10'000)));
    }
    // From the first report on: one frame a second.
    if (now % 33 == 0 && guard.admit(now) && now > 250) ++admitted;
  }
  EXPECT_GE(admitted, 9u);
  EXPECT_LE(admitted, 11u);
  EXPECT_TRUE(guard.holding());
}

TEST(QueueGuard, HoldsForAsLongAsTheReportedQueueNeedsToDrain) {
  QueueGuard guard(2000);
  EXPECT_TRUE(guard.admit(1000));  // nothing reported yet
  // 600 ms queued: 350 ms until it is back at the bound.
  EXPECT_FALSE(guard.on_report(1100, report(5, 600)));
  EXPECT_EQ(guard.hold_until(), 1450u);
  EXPECT_FALSE(guard.admit(1133));
  EXPECT_TRUE(guard.holding());
  // A report in which nothing arrived leaves the hold as it is.
  EXPECT_FALSE(guard.on_report(1350, report(0, 0)));
  EXPECT_FALSE(guard.admit(1366));
  EXPECT_TRUE(guard.admit(1450));
  EXPECT_FALSE(guard.holding());
  // A report below the bound ends a hold at once; the caller then asks for
  // a frame.
  EXPECT_FALSE(guard.on_report(2000, report(5, 900)));
  EXPECT_FALSE(guard.admit(2033));
  EXPECT_TRUE(guard.on_report(2100, report(5, 100)));
  EXPECT_EQ(guard.hold_until(), 0u);
  EXPECT_TRUE(guard.admit(2133));
  EXPECT_EQ(guard.skipped(), 3u);
  // No hold outlasts the feedback timeout.
  EXPECT_FALSE(guard.on_report(3000, report(5, 1e6)));
  EXPECT_EQ(guard.hold_until(), 5000u);
}

}  // namespace
}  // namespace pelm_core::bitrate
