// An exception that escapes a thread is logged and aborts the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/cli/panic.hpp"

namespace pelm_service::cli {
namespace {

namespace log = pelm_base::log;

// Writes every event as "LEVEL target: message fields" to standard error.
class StderrSubscriber : public log::Subscriber {
 public:
  bool enabled(std::string_view, log::Level) const noexcept override { return true; }
  void record(const log::Event& event) noexcept override {
    std::string line(log::level_name(event.level));
    line += " ";
    line += event.target;
    line += ": ";
    log::append_fields(line, event.message, event.fields);
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
};

void panic_on_a_thread(bool twice) {
  (void)log::install(std::make_shared<StderrSubscriber>());
  abort_on_panic();
  if (twice) abort_on_panic();
  std::thread([] { throw std::runtime_error("worker exploded"); }).join();
}

TEST(CliPanicDeathTest, AnEscapedExceptionIsLoggedThenReportedThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Our event first, then the standard report of the handler it replaced.
  const char* expected =
      "ERROR pelm_service::cli: service panicked; aborting panic=\"worker exploded\"\n"
      ".*terminate called after throwing an instance of 'std::runtime_error'";
  EXPECT_EXIT(panic_on_a_thread(false), ::testing::KilledBySignal(SIGABRT), expected);
  // Installed twice, it still logs once and does not call itself.
  EXPECT_EXIT(panic_on_a_thread(true), ::testing::KilledBySignal(SIGABRT), expected);
}

// With the hook installed, a task or a blocking job that throws is a panic
// too, not a failed join.
TEST(CliPanicDeathTest, ATaskOrAJobThatThrowsIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace async = pelm_base::async;
  const char* expected =
      "ERROR pelm_service::cli: service panicked; aborting panic=\"task exploded\"";
  EXPECT_EXIT(
      {
        (void)log::install(std::make_shared<StderrSubscriber>());
        abort_on_panic();
        async::Runtime rt(async::RuntimeOptions::multi_thread(1, "panic-test"));
        auto task = []() -> async::Task<int> {
          throw std::runtime_error("task exploded");
          co_return 0;
        };
        (void)rt.block_on([&]() -> async::Task<void> {
          const async::Executor ex = co_await async::current_executor;
          (void)co_await async::spawn(ex, task()).join();
        }());
      },
      ::testing::KilledBySignal(SIGABRT), expected);
  EXPECT_EXIT(
      {
        (void)log::install(std::make_shared<StderrSubscriber>());
        abort_on_panic();
        async::Runtime rt(async::RuntimeOptions::multi_thread(1, "panic-test"));
        (void)rt.block_on([&]() -> async::Task<void> {
          const async::Executor ex = co_await async::current_executor;
          auto job = []() -> int { throw std::runtime_error("task exploded"); };
          (void)co_await async::spawn_blocking(ex, job).join();
        }());
      },
      ::testing::KilledBySignal(SIGABRT), expected);
}

TEST(CliPanicDeathTest, TerminateWithoutAnExceptionStillLogsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)log::install(std::make_shared<StderrSubscriber>());
        abort_on_panic();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "ERROR pelm_service::cli: service panicked; aborting\n");
}

}  // namespace
}  // namespace pelm_service::cli
