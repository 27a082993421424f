#include "pelm-base/src/invariant/check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-base/src/log/log.hpp"

namespace log = pelm_base::log;

namespace {

// Writes what the log is handed to standard error, where the death test
// reads it.
class StderrLog : public log::Subscriber {
 public:
  bool enabled(std::string_view, log::Level) const noexcept override { return true; }
  void record(const log::Event& ev) noexcept override {
    std::fprintf(stderr, "log %s %.*s: %.*s\n", std::string(log::level_name(ev.level)).c_str(),
                 static_cast<int>(ev.target.size()), ev.target.data(),
                 static_cast<int>(ev.message.size()), ev.message.data());
  }
};

int failing_line = 0;

void break_invariant(int count) {
  failing_line = __LINE__ + 1;
  PELM_CHECK(count >= 0, "a count is never negative");
}

}  // namespace

TEST(InvariantCheck, HoldingConditionPassesAndIsEvaluatedOnce) {
  int evaluated = 0;
  PELM_CHECK(++evaluated == 1, "evaluated once");
  EXPECT_EQ(evaluated, 1);
}

TEST(InvariantCheckDeathTest, NamesTheInvariantWithFileAndLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line is known only once break_invariant has run; it is the line
  // just above its check.
  break_invariant(1);
  const std::string expected =
      "invariant broken: a count is never negative \\(count >= 0\\) at .*" +
      std::string("invariant_test.cpp:") + std::to_string(failing_line);
  EXPECT_DEATH(break_invariant(-1), expected);
}

TEST(InvariantCheckDeathTest, GoesToTheInstalledLogToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log::reset_for_tests();
        (void)log::install(std::make_shared<StderrLog>());
        break_invariant(-2);
      },
      "log ERROR pelm_base::invariant: invariant broken: a count is never negative "
      "\\(count >= 0\\)");
}

TEST(InvariantCheckDeathTest, UnreachableNamesItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PELM_UNREACHABLE("every kind is handled above"),
               "invariant broken: every kind is handled above \\(unreachable\\)");
}

TEST(MutexLock, RelocksAndWaits) {
  struct {
    pelm_base::Mutex mutex;
    std::condition_variable changed;
    int value PELM_GUARDED_BY(mutex) = 0;
  } s;
  pelm_base::MutexLock lock(s.mutex);
  s.value = 1;
  lock.unlock();
  if (s.mutex.try_lock())
    s.mutex.unlock();
  else
    ADD_FAILURE() << "the mutex is still held after unlock";
  lock.lock();
  EXPECT_TRUE(lock.wait_for(s.changed, std::chrono::milliseconds(1),
                            [&]() PELM_REQUIRES(s.mutex) { return s.value == 1; }));
}
