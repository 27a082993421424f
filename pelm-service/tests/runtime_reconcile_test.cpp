// Session reconciliation: the catalog against discovery, what a change
// withdraws, the follow-up checks, and the remote-control restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {
namespace {

using backend::BackendControl;

constexpr std::string_view kNoLongerAuthorizes =
    "the target OS session no longer authorizes this connection";

Task<void> add_pending_accept(std::shared_ptr<runtime::ServiceRuntime> rt, std::string key,
                              state::ConnectionRecord record) {
  auto g = co_await rt->connections->lock();
  (void)g->insert_pending_accept(std::move(key), std::move(record));
}

Task<void> add_retarget(std::shared_ptr<runtime::ServiceRuntime> rt, runtime::PendingRetarget r) {
  auto g = co_await rt->pending_retargets->lock();
  const std::string id = r.current.service_connection_id;
  g->insert_or_assign(id, std::move(r));
}

Task<std::size_t> retarget_count(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->pending_retargets->lock();
  co_return g->size();
}

Task<std::size_t> agents_of(std::shared_ptr<runtime::ServiceRuntime> rt, std::string generation) {
  auto t = co_await rt->agents->lock();
  std::size_t n = 0;
  for (const auto& [k, v] : t->pending) n += k.os_session_generation == generation ? 1 : 0;
  for (const auto& [k, v] : t->live) n += k.os_session_generation == generation ? 1 : 0;
  co_return n;
}

TEST(RuntimeReconcile, AnUnchangedListTouchesNothing) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
  ASSERT_TRUE(h.reconcile());
  const auto revision = h.sessions_rx->borrow()->revision;
  EXPECT_EQ(h.sessions_rx->borrow()->sessions.size(), 1u);
  EXPECT_FALSE(h.reconcile());
  EXPECT_EQ(h.sessions_rx->borrow()->revision, revision);
  EXPECT_EQ(logs->count({"OS session catalog changed"}), 1u);
  EXPECT_TRUE(h.control_idle());
}

TEST(RuntimeReconcile, NewLoginWithdrawsEverythingOfTheOldGeneration) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1"),
                        RuntimeHarness::session("macos:cgs:300", "q1", 502)});
  ASSERT_TRUE(h.reconcile());
  const auto first = *h.entry("macos:cgs:257");
  const auto other = *h.entry("macos:cgs:300");
  const std::string old_generation = first.view.os_session_generation;

  const auto agent = h.attach_agent(old_generation, "rc", 7001);
  h.reserve_pending(old_generation, "clipboard", 7002);
  h.reserve_pending(old_generation, "launcher", std::nullopt);
  const auto other_agent = h.attach_agent(other.view.os_session_generation, "rc", 7003);
  h.insert(h.record("conn-bound", first, agent, "att-1", 60s));
  h.insert(h.record("conn-idle", first, agent, std::nullopt));
  h.block_on(add_pending_accept(h.rt, "accept-1", h.record("conn-pending", first, agent, {})));
  // A retarget to the old login is revoked; one away from it stays.
  h.block_on(add_retarget(
      h.rt, runtime::PendingRetarget{h.record("conn-rt1", other, other_agent, std::nullopt),
                                     h.record("conn-rt1", first, agent, std::nullopt)}));
  h.block_on(add_retarget(
      h.rt, runtime::PendingRetarget{h.record("conn-rt2", first, agent, std::nullopt),
                                     h.record("conn-rt2", other, other_agent, std::nullopt)}));
  h.insert(h.record("conn-rt1", other, other_agent, std::nullopt));

  // The same session logs out and in again.
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p2"),
                        RuntimeHarness::session("macos:cgs:300", "q1", 502)});
  ASSERT_TRUE(h.reconcile());

  EXPECT_EQ(logs->count({"INFO OS session catalog changed", "session_count=2",
                         "removed_generation_count=1"}),
            1u);
  EXPECT_EQ(h.sessions_rx->borrow()->sessions.size(), 2u);
  EXPECT_NE(h.entry("macos:cgs:257")->view.os_session_generation, old_generation);
  // The old login's agents are gone and their processes terminated; the
  // reservation without a PID was only dropped.
  EXPECT_EQ(h.block_on(agents_of(h.rt, old_generation)), 0u);
  auto terminated = h.host->terminated();
  std::sort(terminated.begin(), terminated.end());
  EXPECT_EQ(terminated, (std::vector<std::uint32_t>{7001, 7002}));

  // Backend notices: the retarget, the pending accept, the bound attempt.
  auto rt1 = h.next_control();
  ASSERT_TRUE(rt1);
  const auto* reject = std::get_if<BackendControl::Reject>(&rt1->v);
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->service_connection_id, "conn-rt1");
  EXPECT_EQ(reject->code, "session_logout");
  EXPECT_EQ(reject->reason, kNoLongerAuthorizes);
  auto pending = h.next_control();
  ASSERT_TRUE(pending);
  reject = std::get_if<BackendControl::Reject>(&pending->v);
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->service_connection_id, "conn-pending");
  EXPECT_EQ(reject->code, "session_logout");
  auto close = h.next_control();
  ASSERT_TRUE(close);
  const auto* closed = std::get_if<BackendControl::CloseAttempt>(&close->v);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->service_connection_id, "conn-bound");
  EXPECT_EQ(closed->communication_attempt_id, "att-1");
  EXPECT_EQ(closed->reason, "session_logout");
  EXPECT_TRUE(h.control_idle());

  // The records themselves stay; only the attempt left.
  ASSERT_TRUE(h.get("conn-bound"));
  EXPECT_FALSE(h.get("conn-bound")->communication_attempt_id);
  EXPECT_TRUE(h.get("conn-idle"));
  EXPECT_FALSE(h.get("conn-rt1"));
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 1u);
  EXPECT_EQ(logs->count({"local session revocation completed"}), 0u);
}

TEST(RuntimeReconcile, PolicyChangeInTheSameLoginClosesAttemptsOnly) {
  RuntimeHarness h;
  auto s = RuntimeHarness::session("macos:cgs:257", "p1");
  h.host->set_sessions({s});
  ASSERT_TRUE(h.reconcile());
  const auto entry = *h.entry("macos:cgs:257");
  const auto agent = h.attach_agent(entry.view.os_session_generation, "rc", 7001);
  auto with_clipboard = h.record("conn-clip", entry, agent, "att-c", 60s);
  with_clipboard.granted_capabilities = {"clipboard", "video"};
  h.insert(with_clipboard);
  h.insert(h.record("conn-video", entry, agent, "att-v", 60s));

  // The session stops offering the clipboard: only the connection that was
  // granted it loses its attempt.
  s.capabilities = {"video", "audio", "input"};
  h.host->set_sessions({s});
  ASSERT_TRUE(h.reconcile());
  auto item = h.next_control();
  ASSERT_TRUE(item);
  const auto* closed = std::get_if<BackendControl::CloseAttempt>(&item->v);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->service_connection_id, "conn-clip");
  EXPECT_EQ(closed->reason, "session_policy_changed");
  auto stop = agent.next_frame();
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("communication_attempt_id":"att-c","reason":"session_policy_changed")"),
            std::string::npos);
  EXPECT_TRUE(h.control_idle());
  EXPECT_TRUE(h.get("conn-video")->communication_attempt_id);

  // Not on the console any more: the remaining attempt goes too, the agent
  // stays.
  s.state = protocol::SessionState::not_console;
  h.host->set_sessions({s});
  ASSERT_TRUE(h.reconcile());
  item = h.next_control();
  ASSERT_TRUE(item);
  closed = std::get_if<BackendControl::CloseAttempt>(&item->v);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->service_connection_id, "conn-video");
  EXPECT_EQ(closed->reason, "session_policy_changed");
  EXPECT_TRUE(h.host->terminated().empty());
  EXPECT_TRUE(h.block_on(h.rt->agent_handle(agent.key)));
}

TEST(RuntimeReconcile, StuckNotificationsAreBoundedAndReportedOnce) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  auto s = RuntimeHarness::session("macos:cgs:257", "p1");
  h.host->set_sessions({s});
  ASSERT_TRUE(h.reconcile());
  const auto entry = *h.entry("macos:cgs:257");
  const auto agent = h.attach_agent(entry.view.os_session_generation, "rc", 7001);
  const auto stuck = h.attach_agent("other-gen", "rc", 7002);
  h.insert(h.record("conn-a", entry, agent, "att-a", 60s));
  auto stuck_record = h.record("conn-b", entry, stuck, "att-b", 60s);
  h.insert(stuck_record);
  // conn-b's agent never reads, so its stop waits the full 250 ms.
  auto stuck_handle = h.block_on(h.rt->agent_handle(stuck.key));
  while (stuck_handle->outbound.try_send(state::AgentOutboundFrame(std::string("{}")))) {
  }
  // A backend control queue that never drains.
  auto [tx, rx] = async::channel<BackendControl>(1);
  ASSERT_TRUE(tx.try_send(BackendControl{BackendControl::Reject{"x", "y", "z"}}));

  s.state = protocol::SessionState::logging_out;
  std::vector<protocol::DiscoveredSession> list{s};
  const auto start = Clock::now();
  EXPECT_TRUE(h.block_on(h.rt->reconcile_discovered_sessions(list, tx, h.sessions_tx)));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(logs->count({"WARN local session revocation completed, but backend close "
                         "notifications failed",
                         "error_count=2"}),
            1u);
  EXPECT_EQ(logs->count({"connection conn-a attempt att-a: timed out queueing backend control "
                         "message"}),
            1u);
  // conn-b's stop and queueing each wait 250 ms: its 500 ms bound ends it
  // with either text.
  EXPECT_EQ(logs->count({"connection conn-b attempt att-b: notification timed out"}) +
                logs->count({"connection conn-b attempt att-b: timed out queueing backend "
                             "control message"}),
            1u);
  // The local state is withdrawn all the same.
  EXPECT_FALSE(h.get("conn-a")->communication_attempt_id);
  EXPECT_FALSE(h.get("conn-b")->communication_attempt_id);
}

TEST(RuntimeReconcile, AuthorityRule) {
  state::ConnectionRecord r;
  r.session.view.os_session_id = "s1";
  r.session.view.os_session_generation = "g1";
  r.agent_key = state::AgentKey{"g1", "rc"};
  r.granted_capabilities = {"input", "video"};
  state::SessionView v;
  v.os_session_id = "s1";
  v.os_session_generation = "g1";
  v.state = protocol::SessionState::available;
  v.capabilities = {"video", "input", "audio"};
  v.available_roles = {"rc"};
  using S = protocol::SessionState;
  struct Case {
    const char* name;
    std::function<void(state::SessionView&)> change;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"fine", [](state::SessionView&) {}, std::nullopt},
      {"locked", [](state::SessionView& s) { s.state = S::locked; }, std::nullopt},
      {"degraded", [](state::SessionView& s) { s.state = S::degraded; }, std::nullopt},
      {"login screen", [](state::SessionView& s) { s.state = S::login_screen; }, std::nullopt},
      {"secure desktop", [](state::SessionView& s) { s.state = S::secure_desktop; }, std::nullopt},
      {"permission required", [](state::SessionView& s) { s.state = S::permission_required; },
       "session_policy_changed"},
      {"disconnected", [](state::SessionView& s) { s.state = S::disconnected; },
       "session_policy_changed"},
      {"role gone", [](state::SessionView& s) { s.available_roles.clear(); },
       "session_policy_changed"},
      {"capability gone", [](state::SessionView& s) { s.capabilities = {"video"}; },
       "session_policy_changed"},
      {"new generation", [](state::SessionView& s) { s.os_session_generation = "g2"; },
       "session_logout"},
      {"other session", [](state::SessionView& s) { s.os_session_id = "s2"; }, "session_logout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = v;
    c.change(view);
    std::vector<state::SessionView> list{view};
    EXPECT_EQ(runtime::session_authority_failure(r, list), c.reason);
  }
}

TEST(RuntimeReconcile, ConvergenceChecksFollowTheSeriesStartAndRestart) {
  RuntimeHarness h;
  auto [tx, rx] = async::channel<std::monostate>(runtime::kSettleCapacity);
  std::optional<async::JoinHandle<void>> slot;
  const auto ex = h.exec.executor();
  auto arrivals = [&rx](std::size_t n, std::chrono::milliseconds limit) {
    std::vector<Instant> at;
    const auto deadline = Clock::now() + limit;
    while (at.size() < n && Clock::now() < deadline) {
      if (rx.try_recv()) {
        at.push_back(Clock::now());
      } else {
        ::usleep(1000);
      }
    }
    return at;
  };

  auto start = Clock::now();
  runtime::schedule_session_convergence_checks(slot, tx, ex);
  auto at = arrivals(3, 5000ms);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[0] - start, 250ms);
  EXPECT_GE(at[1] - start, 750ms);
  EXPECT_GE(at[2] - start, 2000ms);
  EXPECT_TRUE(arrivals(1, 400ms).empty());

  // A change found after the first check restarts the series from then: the
  // old series' later checks never come.
  start = Clock::now();
  runtime::schedule_session_convergence_checks(slot, tx, ex);
  ASSERT_EQ(arrivals(1, 2000ms).size(), 1u);
  const auto restart = Clock::now();
  runtime::schedule_session_convergence_checks(slot, tx, ex);
  at = arrivals(4, 3000ms);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[0] - restart, 250ms);
  EXPECT_GE(at[2] - restart, 2000ms);
  slot->abort();
}

TEST(RuntimeReconcile, PollsComeOnePeriodAfterStartAndFailuresAreLogged) {
  auto logs = LogCapture::install();
  RuntimeHarness::Options options;
  options.poll_ms = 600;
  RuntimeHarness h(std::move(options));
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
  h.start_loop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.host->discoveries(), 0);
  // The first poll finds the session (a change), so follow-up checks come;
  // they fail once discovery does.
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return h.host->discoveries() >= 1; }));
  h.host->fail_discovery("session list unreadable");
  EXPECT_TRUE(h.entry("macos:cgs:257"));
  EXPECT_TRUE(RuntimeHarness::wait_until([&] {
    return logs->count({"WARN settling OS session reconciliation failed",
                        "error=session list unreadable"}) >= 1;
  }));
  EXPECT_TRUE(RuntimeHarness::wait_until([&] {
    return logs->count(
               {"WARN OS session reconciliation failed", "error=session list unreadable"}) >= 1;
  }));
  // The catalog keeps what it had.
  EXPECT_TRUE(h.entry("macos:cgs:257"));
  ASSERT_TRUE(h.stop_tx->send(true));
  ASSERT_TRUE(h.loop_result());
}

// A host that tells of a change (a login, a logout) is reconciled within
// the second rather than at the next poll; one that tells nothing is not
// asked.
TEST(RuntimeReconcile, AChangeTheHostTellsOfIsReconciledWithoutWaitingForThePoll) {
  RuntimeHarness::Options options;
  options.poll_ms = 600000;
  RuntimeHarness h(std::move(options));
  h.start_loop();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(h.host->discoveries(), 0);
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
  h.host->announce_sessions_change();
  EXPECT_TRUE(
      RuntimeHarness::wait_until([&] { return h.entry("macos:cgs:257").has_value(); }, 2000ms));
  h.host->set_sessions({});
  h.host->announce_sessions_change();
  EXPECT_TRUE(
      RuntimeHarness::wait_until([&] { return !h.entry("macos:cgs:257").has_value(); }, 2000ms));
  ASSERT_TRUE(h.stop_tx->send(true));
  ASSERT_TRUE(h.loop_result());
}

TEST(RuntimeRestartRc, ForgetsTheAgentClosesItsAttemptsAndEndsItsProcess) {
  RuntimeHarness h;
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
  ASSERT_TRUE(h.reconcile());
  const auto entry = *h.entry("macos:cgs:257");
  const auto generation = entry.view.os_session_generation;
  const auto agent = h.attach_agent(generation, "rc", 7001);
  h.block_on(h.rt->set_agent_state(generation, state::AgentState::authenticated, h.sessions_tx));
  h.insert(h.record("conn-bound", entry, agent, "att-1", 60s));
  h.insert(h.record("conn-idle", entry, agent, std::nullopt));

  h.block_on(h.rt->restart_rc_after_permission_change(generation, h.control_tx(), h.sessions_tx));
  auto item = h.next_control();
  ASSERT_TRUE(item);
  const auto* closed = std::get_if<BackendControl::CloseAttempt>(&item->v);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->service_connection_id, "conn-bound");
  EXPECT_EQ(closed->reason, "permission_state_changed");
  EXPECT_TRUE(h.control_idle());
  EXPECT_EQ(h.host->terminated(), (std::vector<std::uint32_t>{7001}));
  EXPECT_FALSE(h.block_on(h.rt->agent_handle(agent.key)));
  EXPECT_EQ(h.agent_state("macos:cgs:257"), state::AgentState::stopped);
  EXPECT_TRUE(h.get("conn-bound"));

  // A launch under way without a PID yet is only dropped.
  h.reserve_pending(generation, "rc", std::nullopt);
  h.block_on(h.rt->restart_rc_after_permission_change(generation, h.control_tx(), h.sessions_tx));
  EXPECT_EQ(h.host->terminated().size(), 1u);
  EXPECT_EQ(h.block_on(agents_of(h.rt, generation)), 0u);
}

}  // namespace
}  // namespace pelm_service::runtime_testing
