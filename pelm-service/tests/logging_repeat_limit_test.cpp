// The limit on lines that outside parties can have logged at will.
#include <gtest/gtest.h>

#include <chrono>

#include "pelm-service/src/logging/repeat_limit.hpp"

namespace pelm_service::logging {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimit, LogsSoManyPerIntervalThenCountsTheRestForOneSummary) {
  RepeatLimit limit(3, 60s);
  const auto t0 = RepeatLimit::Clock::time_point{} + 1000s;
  struct Step {
    std::chrono::seconds at;
    bool log;
    std::uint64_t held_back;
  };
  const Step steps[] = {
      // The first three of an interval are logged, the rest held back.
      {0s, true, 0},
      {1s, true, 0},
      {2s, true, 0},
      {3s, false, 0},
      {59s, false, 0},
      // The next interval begins with the summary of the two held back.
      {60s, true, 2},
      {61s, true, 0},
      // A quiet interval has nothing to report.
      {200s, true, 0},
      {200s, true, 0},
      {200s, true, 0},
      {200s, false, 0},
      // A long silence after a flood still reports it.
      {5000s, true, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    const auto d = limit.admit(t0 + s.at);
    EXPECT_EQ(d.log, s.log);
    EXPECT_EQ(d.held_back, s.held_back);
  }
}

}  // namespace
}  // namespace pelm_service::logging
