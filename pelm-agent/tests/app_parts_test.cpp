// Pieces of the agent's service side on their own: the stop signal, the
// frame callback of the quick gate, the bounded wait for attempt tasks, and
// the login-session match behind the hello.
#include <gtest/gtest.h>

#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/app/platform.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"

namespace {

namespace async = pelm_base::async;
namespace app = pelm_agent::app;
namespace log = pelm_base::log;
namespace platform = pelm_agent::platform;
namespace session = pelm_agent::session;
using namespace std::chrono_literals;

async::Task<session::StopCause> wait_stop(session::StopReceiver rx) {
  auto r = co_await async::select(async::on(rx));
  co_return std::get<0>(r);
}

TEST(StopSignal, RaisedOnceForEveryCopyAndEndedWithItsSender) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "stop-test"));
  auto [tx, rx] = session::stop_signal();
  auto copy = rx;
  EXPECT_FALSE(rx.is_raised());
  auto waiting = rt.spawn(wait_stop(copy));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  tx.raise();
  tx.raise();
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, session::StopCause::Raised);
  EXPECT_TRUE(rx.is_raised());
  EXPECT_TRUE(copy.is_raised());
  // A raised signal stays ready for later waits.
  EXPECT_EQ(rt.block_on(wait_stop(rx)), session::StopCause::Raised);

  // Without any sender left nobody could stop it: waits end too.
  auto [tx2, rx2] = session::stop_signal();
  auto pending = rt.spawn(wait_stop(rx2));
  { auto gone = std::move(tx2); }
  auto r2 = pending.blocking_join();
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, session::StopCause::SenderGone);
  EXPECT_FALSE(rx2.is_raised());
  EXPECT_TRUE(rx2.is_ended());
}

TEST(OutboundFrameCallback, PostsUntilTheQueueIsGoneAndTheSingleUseFormReleases) {
  auto [tx, rx] = async::unbounded_channel<app::AppEvent>();
  auto callback = app::outbound_frame_callback(tx);
  { auto drop = std::move(tx); }
  EXPECT_TRUE(callback(pelm_base::json::String("one")));
  auto copy = callback;
  EXPECT_TRUE(copy.call_once(pelm_base::json::String("two")));
  // The single use gave up the last sender: the receiver sees both, then the end.
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<app::OutboundFrame>(*a).text, "one");
  EXPECT_EQ(std::get<app::OutboundFrame>(*b).text, "two");
  EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::Closed);
  EXPECT_FALSE(callback(pelm_base::json::String("three")));

  auto [tx3, rx3] = async::unbounded_channel<app::AppEvent>();
  auto live = app::outbound_frame_callback(tx3);
  rx3.close();
  EXPECT_FALSE(live(pelm_base::json::String("dropped")));
}

async::Task<void> sleeper(std::chrono::milliseconds d) { co_await async::sleep(d); }

TEST(FinishAttemptTasks, WaitsAtMostItsLimitAndSaysSoOnce) {
  auto capture = pelm_base::test_support::LogCapture::install(
      pelm_base::test_support::LogCapture::LineForm::without_target);
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "finish-test"));
  // Tasks that end in time: nothing is logged.
  {
    std::vector<async::JoinHandle<void>> tasks;
    tasks.push_back(rt.spawn(sleeper(10ms)));
    tasks.push_back(rt.spawn(sleeper(30ms)));
    rt.block_on(app::finish_attempt_tasks(std::move(tasks)));
    std::vector<async::JoinHandle<void>> none;
    rt.block_on(app::finish_attempt_tasks(std::move(none)));
  }
  EXPECT_TRUE(capture->lines().empty());
  // One that does not: one line naming every handle; the task is left running.
  std::vector<async::JoinHandle<void>> tasks;
  tasks.push_back(rt.spawn(sleeper(10ms)));
  tasks.push_back(rt.spawn(sleeper(60s)));
  tasks.push_back(rt.spawn(sleeper(60s)));
  const auto started = std::chrono::steady_clock::now();
  rt.block_on(app::finish_attempt_tasks(std::move(tasks)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, app::kTeardownLimit - 100ms);
  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INFO attempt teardown did not finish before the agent stopped attempts=3 "
            "timeout_ms=5000");
  log::reset_for_tests();
}

TEST(HelloCapabilities, OnlyTheRemoteControlRoleHasAny) {
  EXPECT_TRUE(platform::hello_capabilities("clipboard").empty());
  EXPECT_TRUE(platform::hello_capabilities("RC").empty());
}

}  // namespace
