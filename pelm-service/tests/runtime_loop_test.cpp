// The main loop and the shutdown after it, with fake long-running tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pelm-service/src/runtime/endpoint.hpp"
#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {
namespace {

using backend::BackendControl;
using backend::BackendEvent;

BackendEvent connection_request(std::string id) {
  backend::ServiceConnectionRequested request;
  request.service_connection_id = std::move(id);
  request.operator_id = "op-1";
  return BackendEvent{BackendEvent::ConnectionRequested{std::move(request)}};
}

// A session entry for records that never meet the catalog.
state::SessionEntry synthetic_entry(const std::string& generation) {
  state::SessionEntry e;
  e.view.os_session_id = "macos:cgs:257";
  e.view.os_session_generation = generation;
  e.view.state = protocol::SessionState::available;
  e.view.capabilities = {"video", "audio", "input", "clipboard"};
  e.view.available_roles = {"rc"};
  return e;
}

TEST(RuntimeLoop, StartsRunsMaintenanceAtOnceAndStopsOnRequest) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  // A lease that has already run out: the first maintenance step, due as
  // soon as the loop runs, revokes it.
  const auto agent = h.attach_agent("gen-1", "rc");
  h.insert(h.record("conn-1", synthetic_entry("gen-1"), agent, "att-1", -1s));
  h.start_loop();

  auto item = h.next_loop_control();
  ASSERT_TRUE(item);
  const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->service_connection_id, "conn-1");
  EXPECT_EQ(close->communication_attempt_id, "att-1");
  EXPECT_EQ(close->reason, "lease_expired");
  auto stop = agent.next_frame();
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("reason":"lease_expired")"), std::string::npos);

  EXPECT_EQ(logs->count({"INFO service started", "mode=\"installed\"", "version=\"0.1.351\"",
                         h.rt->config->local_endpoint}),
            1u);
  ASSERT_TRUE(h.stop_tx->send(true));
  auto result = h.loop_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().to_string();
  // The shutdown raised the stopping flag and ended both tasks.
  EXPECT_TRUE(*h.loop_ends->backend_stopping->borrow());
  EXPECT_TRUE(h.loop_ends->backend_task_ended);
  EXPECT_TRUE(h.loop_ends->ipc_task_ended);
  EXPECT_EQ(logs->count({"INFO service stopping"}), 1u);
  EXPECT_EQ(logs->count({"INFO service stopped"}), 1u);
}

TEST(RuntimeLoop, EveryEndingRunsTheShutdownWithItsResult) {
  struct Case {
    const char* name;
    std::function<void(RuntimeHarness&)> end;
    std::optional<std::string> error;  // none: success
  };
  const std::vector<Case> cases = {
      {"event queue closed",
       [](RuntimeHarness& h) {
         std::lock_guard lock(h.loop_ends->mu);
         h.loop_ends->events.reset();
       },
       "backend event channel closed"},
      {"loss signal gone",
       [](RuntimeHarness& h) {
         std::lock_guard lock(h.loop_ends->mu);
         h.loop_ends->loss.reset();
       },
       "backend loss signal channel closed"},
      {"backend task ended",
       [](RuntimeHarness& h) {
         std::lock_guard lock(h.loop_ends->mu);
         (void)h.loop_ends->end_backend->send(runtime::LongTaskOutcome{});
       },
       "backend task stopped unexpectedly"},
      {"IPC server failed",
       [](RuntimeHarness& h) {
         std::lock_guard lock(h.loop_ends->mu);
         (void)h.loop_ends->end_ipc->send(std::unexpected(std::string("accept failed: EMFILE")));
       },
       "accept failed: EMFILE"},
      {"IPC server ended",
       [](RuntimeHarness& h) {
         std::lock_guard lock(h.loop_ends->mu);
         (void)h.loop_ends->end_ipc->send(runtime::LongTaskOutcome{});
       },
       "IPC task stopped unexpectedly"},
      {"gateway changed",
       [](RuntimeHarness& h) {
         // The change reaches a loop that waits for one: the harness sees
         // the loop's tasks started a little before the loop waits, so the
         // change is made until the loop has ended.
         RuntimeHarness::wait_until([&] {
           h.rt->gateway_changed.notify_waiters();
           return h.loop.is_finished();
         });
       },
       "the registration gateway changed; restarting to register there"},
      {"stop watch gone", [](RuntimeHarness& h) { h.stop_tx.reset(); },
       "service manager signal channel closed"},
      {"handed over",
       [](RuntimeHarness& h) { h.send_event(BackendEvent{BackendEvent::HandedOver{}}); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = LogCapture::install();
    RuntimeHarness h;
    h.start_loop();
    c.end(h);
    auto result = h.loop_result();
    ASSERT_TRUE(result);
    if (c.error) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(*result);
      EXPECT_EQ(logs->count({"this device was handed over to the installed service; stopping"}),
                1u);
    }
    EXPECT_EQ(logs->count({"INFO service stopped"}), 1u);
    EXPECT_TRUE(*h.loop_ends->backend_stopping->borrow());
  }
}

TEST(RuntimeLoop, StartupFailureIsReturnedBeforeAnythingStarts) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  // A regular file where the socket should be.
  std::filesystem::create_directories(h.dir / "run");
  ::chmod((h.dir / "run").c_str(), 0755);
  {
    std::FILE* f = std::fopen(h.rt->config->local_endpoint.c_str(), "w");
    std::fclose(f);
  }
  auto [tx, rx] = async::watch<bool>(false);
  auto result = h.block_on(h.rt->run_with_signals(std::move(rx), h.hooks()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), runtime::kEndpointNotSocket);
  // The step and the path are in the log line beside it.
  EXPECT_EQ(logs->count({"WARN IPC endpoint set-up failed", "step=\"checking the IPC socket\"",
                         "path=" + h.rt->config->local_endpoint}),
            1u);
  EXPECT_FALSE(h.loop_ends->backend_started);
  EXPECT_FALSE(h.loop_ends->ipc_started);
}

TEST(RuntimeLoop, ThirtyThirdConcurrentRequestIsRefusedAsBusy) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<int>>(0);
  auto hooks = h.hooks();
  hooks.request_task = [started, finished, released](std::shared_ptr<runtime::ServiceRuntime>,
                                                     BackendEvent, runtime::ControlTx,
                                                     runtime::SessionsTx) -> Task<void> {
    const int index = (*started)++;
    while (released->load() <= index) co_await async::sleep(5ms);
    ++*finished;
  };
  h.start_loop(std::move(hooks));
  for (int i = 0; i < 32; ++i) h.send_event(connection_request("c" + std::to_string(i)));
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return started->load() == 32; }));
  h.send_event(connection_request("c32"));
  auto item = h.next_loop_control();
  ASSERT_TRUE(item);
  const auto* reject = std::get_if<BackendControl::Reject>(&item->v);
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->service_connection_id, "c32");
  EXPECT_EQ(reject->code, "service_busy");
  EXPECT_EQ(reject->reason, "service is already preparing the maximum number of connections");
  EXPECT_EQ(logs->count({"WARN backend request concurrency limit reached; rejecting new request",
                         "service_connection_id=\"c32\""}),
            1u);
  EXPECT_EQ(started->load(), 32);

  // RMM queries are never refused for load.
  for (int i = 0; i < 3; ++i) {
    backend::RmmQueryEvent q;
    q.query_id = "q" + std::to_string(i);
    q.kind = "hardware";
    h.send_event(BackendEvent{BackendEvent::RmmQuery{std::move(q)}});
  }
  ASSERT_TRUE(
      RuntimeHarness::wait_until([&] { return logs->count({"rmm query finished"}) == 3u; }));

  // Once one request has ended and the loop has collected it, the next is
  // accepted.
  released->store(1);
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return finished->load() == 1; }));
  std::this_thread::sleep_for(200ms);
  h.send_event(connection_request("c33"));
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return started->load() == 33; }));
  EXPECT_FALSE(h.next_loop_control(200ms));

  released->store(1000);
  ASSERT_TRUE(h.stop_tx->send(true));
  auto result = h.loop_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(RuntimeLoop, BackendLossAboveTheRegistrationGenerationRevokesEveryConnection) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  const auto agent = h.attach_agent("gen-1", "rc");
  h.insert(h.record("conn-1", synthetic_entry("gen-1"), agent, "att-1", 60s));
  h.insert(h.record("conn-2", synthetic_entry("gen-1"), agent, std::nullopt));
  h.start_loop();
  {
    // A generation that is not above the last registration's is stale.
    std::lock_guard lock(h.loop_ends->mu);
    ASSERT_TRUE(h.loop_ends->loss->send(0));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.get("conn-1"));
  EXPECT_TRUE(agent.idle());
  {
    std::lock_guard lock(h.loop_ends->mu);
    ASSERT_TRUE(h.loop_ends->loss->send(1));
  }
  auto stop = agent.next_frame();
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("type":"stop_attempt")"), std::string::npos);
  EXPECT_NE(stop->find(R"("reason":"backend_transport_failed")"), std::string::npos);
  EXPECT_TRUE(RuntimeHarness::wait_until([&] { return !h.get("conn-1") && !h.get("conn-2"); }));
  EXPECT_EQ(logs->count({"WARN backend transport failed; terminating Linux session authority",
                         "generation=1"}),
            1u);
  // Revocation tells the agents only; nothing goes to the backend.
  EXPECT_FALSE(h.next_loop_control(200ms));
  ASSERT_TRUE(h.stop_tx->send(true));
  ASSERT_TRUE(h.loop_result());
}

TEST(RuntimeLoop, ShutdownStopsBoundAttemptsThenTerminatesEveryAgent) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  const auto agent = h.attach_agent("gen-1", "rc", 4242);
  h.insert(h.record("conn-1", synthetic_entry("gen-1"), agent, "att-1", 60s));
  // Launched, not yet authenticated: terminated through its reservation,
  // whose termination fails here.
  h.reserve_pending("gen-2", "rc", 4343);
  h.host->fail_termination_of(4343);
  h.reserve_pending("gen-3", "launcher", std::nullopt);
  h.start_loop();

  const auto requested = Clock::now();
  ASSERT_TRUE(h.stop_tx->send(true));
  auto stop = agent.next_frame();
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("communication_attempt_id":"att-1","reason":"service_shutdown")"),
            std::string::npos);
  auto result = h.loop_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  const auto terminated = h.host->terminated();
  EXPECT_EQ(terminated, (std::vector<std::uint32_t>{4343, 4242}));
  // The agents had the settling pause between the stop and the termination.
  const auto at = h.host->terminated_at(4242);
  ASSERT_TRUE(at);
  EXPECT_GE(*at - requested, 350ms);
  EXPECT_EQ(logs->count({"WARN failed to terminate bootstrapping agent during service shutdown",
                         "agent_instance_id=\"pending-"}),
            1u);
  EXPECT_EQ(logs->count({"agent graceful shutdown phase timed out"}), 0u);
  // Nothing is left in the tables.
  EXPECT_FALSE(h.get("conn-1"));
  auto pending = h.block_on([](std::shared_ptr<runtime::ServiceRuntime> rt) -> Task<std::size_t> {
    auto t = co_await rt->agents->lock();
    co_return t->pending.size();
  }(h.rt));
  EXPECT_EQ(pending, 0u);
}

TEST(RuntimeShutdown, GracefulPhaseNeverTakesLongerThanOneSecond) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  // Six attempts whose agents never read: each stop waits its full 250 ms.
  std::vector<FakeAgent> agents;
  for (int i = 0; i < 6; ++i) {
    const std::string gen = "gen-" + std::to_string(i);
    agents.push_back(h.attach_agent(gen, "rc", 6000 + i));
    h.insert(h.record("conn-" + std::to_string(i), synthetic_entry(gen), agents.back(),
                      "att-" + std::to_string(i), 60s));
  }
  for (auto& a : agents) {
    auto handle = h.block_on(h.rt->agent_handle(a.key));
    ASSERT_TRUE(handle);
    while (handle->outbound.try_send(state::AgentOutboundFrame(std::string("{}")))) {
    }
  }
  const auto start = Clock::now();
  h.block_on(h.rt->stop_all_agents("service_shutdown"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logs->count({"WARN agent graceful shutdown phase timed out"}), 1u);
  // The phase was abandoned where it was: not every attempt got its turn.
  EXPECT_LE(logs->count({"WARN timed out queueing stop_attempt"}), 4u);
  // Every agent is terminated all the same.
  EXPECT_EQ(h.host->terminated().size(), 6u);
}

}  // namespace
}  // namespace pelm_service::runtime_testing
