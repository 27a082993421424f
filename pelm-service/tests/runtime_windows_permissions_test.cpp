// The permission monitor: the supervised launcher window's reports become
// the session's permission status; a restart is made once per permission
// pair; changes and the monitor's loss end remote control in the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pelm-service/tests/runtime_windows_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using E = ipc::AgentIpcEvent;
using backend::BackendControl;

// A fixture whose permission target has a supervised launcher window (the
// monitor) and a live remote-control agent.
struct MonitorFixture : WindowFixture {
  FakeAgent monitor;
  FakeAgent rc;

  MonitorFixture() {
    monitor = h.attach_agent(generation, "launcher", 6000);
    maintain();
    rc = h.attach_agent(generation, "rc", 7000);
  }

  runtime::Result<void> report(const FakeAgent& from, bool screen, bool accessibility, bool restart,
                               std::optional<std::string> gen = std::nullopt) {
    E::PermissionState s;
    s.agent_instance_id = from.agent_instance_id;
    s.os_session_generation = gen.value_or(generation);
    s.screen_recording = screen;
    s.accessibility = accessibility;
    s.restart_required = restart;
    return h.block_on(h.rt->handle_ipc_event(E{std::move(s)}, h.control_tx(), h.sessions_tx));
  }
  // After the monitor's first report, a fresh "rc" agent (pid 7003) serves
  // the attempt "att-1" of the connection "conn-1".
  FakeAgent serve_attempt() {
    if (!report(monitor, true, true, false)) throw std::runtime_error("report refused");
    auto agent = h.attach_agent(generation, "rc", 7003);
    h.insert(h.record("conn-1", entry, agent, "att-1", 60s));
    return agent;
  }
  // The supervised window's connection ends, as when the desktop's display
  // server goes.
  runtime::Result<void> lose_monitor() {
    (void)h.block_on(ipc::detach_agent(*h.rt->agents, monitor.agent_instance_id));
    E::AgentDisconnected closed;
    closed.agent_instance_id = monitor.agent_instance_id;
    closed.os_session_generation = generation;
    closed.role = protocol::AgentRole("launcher");
    closed.pid = 6000;
    return h.block_on(h.rt->handle_ipc_event(E{std::move(closed)}, h.control_tx(), h.sessions_tx));
  }
  // The "rc" agent reports that its attempt "att-1" ended by its capture's
  // loss for good.
  runtime::Result<void> capture_lost(const FakeAgent& agent) {
    E::AttemptStatus status;
    status.agent_instance_id = agent.agent_instance_id;
    status.record.communication_attempt_id = "att-1";
    status.record.status = "error";
    status.record.reason = "video_stream_failed: screen_capture_permanent_error";
    return h.block_on(h.rt->handle_ipc_event(E{std::move(status)}, h.control_tx(), h.sessions_tx));
  }
  bool terminated(std::uint32_t pid) {
    const auto t = h.host->terminated();
    return std::find(t.begin(), t.end(), pid) != t.end();
  }
  std::size_t times_terminated(std::uint32_t pid) {
    const auto t = h.host->terminated();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), pid));
  }
  bool rc_live() {
    return h.block_on(h.rt->agent_handle(state::AgentKey{generation, "rc"})).has_value();
  }
  std::uint64_t revision() { return h.sessions_rx->borrow()->revision; }
};

TEST(RuntimePermissionMonitor, AFirstReportIsStoredAndRestartsRemoteControlOnce) {
  MonitorFixture f;
  const auto before = f.revision();
  ASSERT_TRUE(f.report(f.monitor, true, true, false));
  auto status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->reported);
  EXPECT_TRUE(status->screen_recording);
  EXPECT_TRUE(status->accessibility);
  EXPECT_GT(f.revision(), before);
  EXPECT_TRUE(f.terminated(7000));
  EXPECT_FALSE(f.rc_live());
  EXPECT_EQ(f.log->count({"INFO macOS permission state updated", "screen_recording=true",
                          "accessibility=true", "restart_required=false"}),
            1u)
      << f.log->all();

  // The same report again changes nothing and ends nothing.
  const auto second_rc = f.h.attach_agent(f.generation, "rc", 7001);
  const auto revision = f.revision();
  ASSERT_TRUE(f.report(f.monitor, true, true, false));
  EXPECT_EQ(f.revision(), revision);
  EXPECT_FALSE(f.terminated(7001));
  EXPECT_TRUE(f.rc_live());
  EXPECT_EQ(f.log->count({"macOS permission state updated"}), 1u);
  EXPECT_FALSE(f.terminated(6000));
  (void)second_rc;
}

TEST(RuntimePermissionMonitor, ARestartIsMadeOncePerPairAndRelaunchesAfterFiveSeconds) {
  MonitorFixture f;
  ASSERT_TRUE(f.report(f.monitor, true, false, true));
  // The monitor is forgotten and ended, the status cleared, rc restarted.
  EXPECT_TRUE(f.terminated(6000));
  auto gone = f.h.block_on(f.h.rt->agent_handle(f.monitor.key));
  EXPECT_FALSE(gone.has_value());
  auto status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reported);
  EXPECT_FALSE(status->screen_recording);
  EXPECT_TRUE(f.terminated(7000));
  auto w = f.supervisor();
  EXPECT_FALSE(w.window_agent.has_value());
  ASSERT_TRUE(w.relaunch_after.has_value());
  EXPECT_EQ(w.reported_permissions, std::make_pair(true, false));

  // No relaunch before the back-off has passed.
  f.maintain();
  ASSERT_TRUE(f.settled());
  EXPECT_TRUE(f.h.host->launches().empty());
  f.h.clock.advance(5100ms);
  f.maintain();
  ASSERT_TRUE(f.settled());
  ASSERT_EQ(f.h.host->launches().size(), 1u);
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return f.launched_windows().size() == 1; }));
  const auto relaunched = f.launched_windows()[0];
  EXPECT_EQ(f.supervisor().window_agent, relaunched.agent_instance_id);

  // The new monitor says the same pair still needs a restart: no second one.
  ASSERT_TRUE(f.report(relaunched, true, false, true));
  EXPECT_FALSE(f.terminated(static_cast<std::uint32_t>(relaunched.pid)));
  status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->reported);
  EXPECT_TRUE(status->restart_required);

  // Only restart_required changes: the status is published, remote control
  // is left alone, and the remembered pair is dropped.
  const auto rc = f.h.attach_agent(f.generation, "rc", 7002);
  const auto revision = f.revision();
  ASSERT_TRUE(f.report(relaunched, true, false, false));
  EXPECT_GT(f.revision(), revision);
  EXPECT_FALSE(f.terminated(7002));
  EXPECT_FALSE(f.supervisor().reported_permissions.has_value());
  status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->restart_required);
  (void)rc;
}

// A launcher window taken over as the monitor before the old one's end was
// handled keeps the stored report: its first report ends a served attempt
// only when it says something else.
TEST(RuntimePermissionMonitor, ANewMonitorsFirstReportEndsAServedAttemptOnlyWhenItDiffers) {
  struct Case {
    const char* name;
    bool accessibility;
    bool ends;
  };
  for (const Case c :
       {Case{"the same pair", true, false}, Case{"accessibility lost", false, true}}) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    ASSERT_TRUE(f.report(f.monitor, true, true, false));
    const auto rc = f.h.attach_agent(f.generation, "rc", 7004);
    f.h.insert(f.h.record("conn-2", f.entry, rc, "att-2", 60s));
    (void)f.h.block_on(ipc::detach_agent(*f.h.rt->agents, f.monitor.agent_instance_id));
    const auto next = f.h.attach_agent(f.generation, "launcher", 6001);
    f.maintain();
    ASSERT_TRUE(f.settled());
    ASSERT_EQ(f.supervisor().window_agent, next.agent_instance_id);
    ASSERT_TRUE(f.report(next, true, c.accessibility, false));
    if (c.ends) {
      auto item = f.h.next_control(3000ms);
      ASSERT_TRUE(item);
      const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
      ASSERT_NE(close, nullptr);
      EXPECT_EQ(close->communication_attempt_id, "att-2");
      EXPECT_EQ(close->reason, "permission_state_changed");
      EXPECT_TRUE(f.terminated(7004));
    } else {
      EXPECT_FALSE(f.terminated(7004));
      EXPECT_TRUE(f.rc_live());
      EXPECT_TRUE(f.h.control_idle());
    }
  }
}

TEST(RuntimePermissionMonitor, AFailedEndOfTheOldMonitorIsLoggedAndItIsStillReplaced) {
  MonitorFixture f;
  f.h.host->fail_termination_of(6000);
  ASSERT_TRUE(f.report(f.monitor, false, false, true));
  EXPECT_EQ(f.log->count({"WARN failed to restart macOS permission monitor after TCC change",
                          "pid=6000", f.monitor.agent_instance_id}),
            1u)
      << f.log->all();
  EXPECT_FALSE(f.supervisor().window_agent.has_value());
  EXPECT_TRUE(f.supervisor().relaunch_after.has_value());
}

TEST(RuntimePermissionMonitor, ReportsFromOtherWindowsAreIgnored) {
  MonitorFixture f;
  const auto permissions_window = f.h.attach_agent(f.generation, "permissions", 6100);
  const auto revision = f.revision();
  ASSERT_TRUE(f.report(permissions_window, true, true, true));
  // The monitor itself, but about another generation.
  ASSERT_TRUE(f.report(f.monitor, true, true, false, std::string("another-generation")));
  EXPECT_EQ(f.log->count({"WARN ignored stale macOS permission state"}), 2u) << f.log->all();
  EXPECT_EQ(f.revision(), revision);
  auto status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reported);
  EXPECT_FALSE(f.terminated(7000));
  EXPECT_FALSE(f.terminated(6100));
  EXPECT_FALSE(f.supervisor().reported_permissions.has_value());
}

TEST(RuntimePermissionMonitor, LosingTheMonitorRevokesRemoteControlInTheSession) {
  MonitorFixture f;
  ASSERT_TRUE(f.report(f.monitor, true, true, false));
  const auto rc = f.h.attach_agent(f.generation, "rc", 7003);
  ASSERT_TRUE(f.lose_monitor());
  auto status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reported);
  EXPECT_FALSE(status->screen_recording);
  EXPECT_TRUE(f.terminated(7003));
  EXPECT_EQ(f.log->count({"WARN macOS permission monitor disconnected; revoking RC authority until "
                          "permissions are reverified",
                          f.generation}),
            1u)
      << f.log->all();
  EXPECT_FALSE(f.supervisor().window_agent.has_value());
  (void)rc;
}

// The monitor and the "rc" agent lose the desktop's display server
// together: the attempt the agent serves ends with the agent's own report
// when it comes within a moment, and with the monitor's loss when it does
// not; either way the agent is ended then.
TEST(RuntimePermissionMonitor, LosingTheMonitorLeavesTheAgentAMomentToReportItsAttemptsEnd) {
  for (const bool agent_reports : {true, false}) {
    SCOPED_TRACE(agent_reports ? "the agent reports" : "the agent says nothing");
    MonitorFixture f;
    const auto rc = f.serve_attempt();
    const auto lost = Clock::now();
    ASSERT_TRUE(f.lose_monitor());
    EXPECT_FALSE(f.permission_status(f.generation)->reported);
    std::string code = "permission_state_changed";
    if (agent_reports) {
      ASSERT_TRUE(f.capture_lost(rc));
      code = "screen_capture_permanent_error";
    }
    auto item = f.h.next_control(3000ms);
    ASSERT_TRUE(item);
    const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->communication_attempt_id, "att-1");
    EXPECT_EQ(close->reason, code);
    if (agent_reports) {
      item = f.h.next_control();
      ASSERT_TRUE(item);
      const auto* forwarded = std::get_if<BackendControl::AgentStatus>(&item->v);
      ASSERT_NE(forwarded, nullptr);
      EXPECT_EQ(forwarded->reason, "video_stream_failed: screen_capture_permanent_error");
    } else {
      EXPECT_GE(Clock::now() - lost, 900ms);
    }
    ASSERT_TRUE(RuntimeHarness::wait_until([&] { return f.terminated(7003); }, 3000ms));
    EXPECT_LT(Clock::now() - lost, 2500ms);
    EXPECT_TRUE(f.h.control_idle());
  }
}

// The display server's end also changes what the session discovery finds:
// a reconciliation within that moment leaves the agent's attempt to the
// agent's own report (or to the moment's end), unless the session as
// discovered no longer authorizes it either.
TEST(RuntimePermissionMonitor, AReconciliationWithinTheMomentLeavesTheAttemptToTheAgent) {
  struct Case {
    const char* name;
    protocol::SessionState discovered_state;
    bool agent_reports;
    const char* code;
  };
  const Case cases[] = {
      {"the agent reports", protocol::SessionState::available, true,
       "screen_capture_permanent_error"},
      {"the agent says nothing", protocol::SessionState::available, false,
       "permission_state_changed"},
      {"the session is logging out", protocol::SessionState::logging_out, true,
       "session_policy_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    const auto rc = f.serve_attempt();
    const auto lost = Clock::now();
    ASSERT_TRUE(f.lose_monitor());

    auto changed = RuntimeHarness::session("macos:cgs:257", "p1");
    changed.display_name = "Alice (display server gone)";
    changed.state = c.discovered_state;
    f.h.host->set_sessions({changed});
    ASSERT_TRUE(f.h.reconcile());
    EXPECT_EQ(f.h.entry("macos:cgs:257")->view.os_session_generation, f.generation);

    if (c.agent_reports) ASSERT_TRUE(f.capture_lost(rc));
    auto item = f.h.next_control(3000ms);
    ASSERT_TRUE(item);
    const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->communication_attempt_id, "att-1");
    EXPECT_EQ(close->reason, c.code);
    if (c.agent_reports && std::string_view(c.code) == "screen_capture_permanent_error") {
      item = f.h.next_control();
      ASSERT_TRUE(item);
      const auto* forwarded = std::get_if<BackendControl::AgentStatus>(&item->v);
      ASSERT_NE(forwarded, nullptr);
      EXPECT_EQ(forwarded->reason, "video_stream_failed: screen_capture_permanent_error");
    }
    if (!c.agent_reports) EXPECT_GE(Clock::now() - lost, 900ms);
    ASSERT_TRUE(RuntimeHarness::wait_until([&] { return f.terminated(7003); }, 3000ms));
    EXPECT_LT(Clock::now() - lost, 2500ms);
    EXPECT_TRUE(f.h.control_idle());
    EXPECT_TRUE(f.supervisor().agent_report_grace.empty());
  }
}

}  // namespace
}  // namespace pelm_service::runtime_testing
