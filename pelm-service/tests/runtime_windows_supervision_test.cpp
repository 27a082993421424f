// The launcher window the runtime keeps: its frames, its launch and
// back-off, moves between sessions, the permission guide, device state
// pushes, and the in-process window of user mode.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-service/tests/runtime_windows_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

// -- frames ------------------------------------------------------------------------------

state::ConnectionRecord quick_record(std::string id, std::string operator_name, bool admitted,
                                     bool bound) {
  state::ConnectionRecord r;
  r.service_connection_id = std::move(id);
  state::QuickPeer q;
  q.operator_name = std::move(operator_name);
  q.tenant_name = "Acme";
  q.admitted = admitted;
  r.quick = q;
  if (bound) r.communication_attempt_id = "att-" + r.service_connection_id;
  return r;
}

std::string text_of(const protocol::WindowFrame& f) { return std::string(f->data(), f->size()); }

TEST(RuntimeWindowFrames, DeviceStateGolden) {
  device::DeviceView view;
  view.computer_id = "123456789";
  view.tenant_id = "t-1";
  view.tenant_name = "Team \"A\"";
  view.unattended_enabled = true;
  view.registration_token_locked = true;
  std::vector<state::ConnectionRecord> records{quick_record("c2", "Bob", true, true),
                                               quick_record("c1", "Ann", true, true)};
  auto rows = runtime::admitted_quick_connections(records);
  auto f = runtime::device_state_frame(view, false, true, "0.1.352", rows);
  ASSERT_TRUE(f);
  EXPECT_EQ(
      text_of(f),
      R"({"type":"device_state","protocol_version":3,"mode":"installed",)"
      R"("computer_id":"123456789","online":true,"tenant_id":"t-1","tenant_name":"Team \"A\"",)"
      R"("unattended_enabled":true,"registration_token_locked":true,"update_version":"0.1.352",)"
      R"("connections":[{"service_connection_id":"c1","operator_name":"Ann","tenant_name":"Acme"},)"
      R"({"service_connection_id":"c2","operator_name":"Bob","tenant_name":"Acme"}]})");

  // Portable: the mode says so and unattended access is never shown.
  auto portable = runtime::device_state_frame(view, true, false, "", {});
  ASSERT_TRUE(portable);
  EXPECT_NE(text_of(portable).find(R"("mode":"portable")"), std::string::npos);
  EXPECT_NE(text_of(portable).find(R"("unattended_enabled":false)"), std::string::npos);
  EXPECT_NE(text_of(portable).find(R"("connections":[])"), std::string::npos);
}

TEST(RuntimeWindowFrames, ConnectionRowsAreTheAdmittedBoundQuickOnesFirstEightById) {
  std::vector<state::ConnectionRecord> records;
  for (int i = 9; i >= 0; --i)
    records.push_back(quick_record("c" + std::to_string(i), "Op", true, true));
  records.push_back(quick_record("a-not-admitted", "Op", false, true));
  records.push_back(quick_record("a-unbound", "Op", true, false));
  state::ConnectionRecord plain;
  plain.service_connection_id = "a-plain";
  plain.communication_attempt_id = "att";
  records.push_back(plain);
  auto rows = runtime::admitted_quick_connections(records);
  ASSERT_EQ(rows.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i].service_connection_id, "c" + std::to_string(i));

  // Names are cut to 256 bytes, never inside a character.
  std::string ascii(300, 'x');
  std::string wide = std::string(254, 'y') + "\xE2\x82\xAC" + "zz";  // the euro sign at 254..256
  std::vector<state::ConnectionRecord> named{quick_record("n1", ascii, true, true),
                                             quick_record("n2", wide, true, true)};
  rows = runtime::admitted_quick_connections(named);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].operator_name, std::string(256, 'x'));
  EXPECT_EQ(rows[1].operator_name, std::string(254, 'y'));
}

TEST(RuntimeWindowFrames, PromptTimeoutsAndCuts) {
  auto sixty = runtime::window_prompt_frame(protocol::PromptKind::consent, "r1", "Op", "T", 60s);
  ASSERT_TRUE(sixty);
  EXPECT_EQ(text_of(sixty), R"({"type":"consent_request","protocol_version":3,"request_id":"r1",)"
                            R"("operator_name":"Op","tenant_name":"T","timeout_ms":60000})");
  auto short_one = runtime::window_prompt_frame(protocol::PromptKind::join, "r2",
                                                std::string(300, 'o'), "T", 1500ms);
  ASSERT_TRUE(short_one);
  EXPECT_NE(text_of(short_one).find(R"("type":"join_request")"), std::string::npos);
  EXPECT_NE(text_of(short_one).find(R"("timeout_ms":1500})"), std::string::npos);
  EXPECT_NE(text_of(short_one).find("\"" + std::string(256, 'o') + "\""), std::string::npos);
  EXPECT_EQ(text_of(short_one).find(std::string(257, 'o')), std::string::npos);
  // A lapsed prompt shows no time left rather than a negative one.
  auto lapsed = runtime::window_prompt_frame(protocol::PromptKind::join, "r3", "", "", -5s);
  ASSERT_TRUE(lapsed);
  EXPECT_NE(text_of(lapsed).find(R"("timeout_ms":0})"), std::string::npos);
  // A request id that makes the frame pass 8192 bytes is refused.
  auto big =
      runtime::window_prompt_frame(protocol::PromptKind::join, std::string(9000, 'r'), "", "", 1s);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "window prompt frame is too large");
}

TEST(RuntimeWindowFrames, InProcessWindowOnlyInUserMode) {
  RuntimeHarness h;
  auto refused = runtime::ServiceRuntime::host_window_in_process(
      h.rt, [](runtime::InProcessWindow) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "only user mode keeps the launcher window in the service's process");
  EXPECT_FALSE(h.rt->window_sink.has_value());
}

// -- supervision -------------------------------------------------------------------------

TEST(RuntimeWindowSupervision, LaunchesOneLauncherAndGivesItTheState) {
  WindowFixture f;
  f.maintain();
  ASSERT_TRUE(f.settled());
  const auto launches = f.h.host->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].role.as_str(), "launcher");
  EXPECT_EQ(launches[0].os_session_generation, f.generation);
  const auto w = f.supervisor();
  EXPECT_EQ(w.window_generation, f.generation);
  EXPECT_EQ(w.window_agent, launches[0].agent_instance_id);
  EXPECT_FALSE(w.relaunch_after.has_value());

  // The window's session starts with a cleared (not reported) status.
  auto status = f.permission_status(f.generation);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reported);

  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return f.launched_windows().size() == 1; }));
  const auto window = f.launched_windows()[0];
  auto frames = drain_frames(window);
  ASSERT_EQ(of_type(frames, "device_state").size(), 1u) << ::testing::PrintToString(frames);
  EXPECT_NE(frames[0].find(R"("mode":"installed")"), std::string::npos);

  // Another maintenance with the window live launches nothing.
  f.maintain();
  EXPECT_TRUE(f.settled());
  EXPECT_EQ(f.h.host->launches().size(), 1u);
}

TEST(RuntimeWindowSupervision, PushesOnlyChangedStateAndTheWholeStateToANewWindow) {
  WindowFixture f;
  const auto first = f.h.attach_agent(f.generation, "launcher");
  f.maintain();
  EXPECT_TRUE(f.h.host->launches().empty());

  f.h.block_on(f.h.rt->push_window_state());
  f.h.block_on(f.h.rt->push_window_state());
  auto frames = drain_frames(first);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("online":false)"), std::string::npos);

  f.h.rt->online->store(true);
  f.h.rt->update_version->set("0.1.400");
  f.h.block_on(f.h.rt->push_window_state());
  frames = drain_frames(first);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("online":true)"), std::string::npos);
  EXPECT_NE(frames[0].find(R"("update_version":"0.1.400")"), std::string::npos);

  // A new window agent under the key gets the full state again.
  (void)f.h.block_on(f.h.rt->remove_agent_entries(first.key));
  const auto second = f.h.attach_agent(f.generation, "launcher");
  f.h.block_on(f.h.rt->push_window_state());
  frames = drain_frames(second);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(f.supervisor().window_agent, second.agent_instance_id);

  // A push while the supervisor is held elsewhere is skipped, not queued.
  f.h.rt->online->store(false);
  auto held = f.h.rt->windows->blocking_lock();
  f.h.block_on(f.h.rt->push_window_state());
  EXPECT_TRUE(second.idle());
  held.unlock();
}

TEST(RuntimeWindowSupervision, FailedLaunchBacksOffFiveSecondsUnlessThePermissionGuideIsAsked) {
  WindowFixture f;
  LaunchPlan failing;
  failing.fail = "no GUI domain for the user";
  f.h.host->set_plan(failing);
  f.maintain();
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.h.host->launches().size(), 1u);
  auto w = f.supervisor();
  EXPECT_FALSE(w.window_agent.has_value());
  ASSERT_TRUE(w.relaunch_after.has_value());
  EXPECT_EQ(f.log->count({"WARN failed to launch the session window", "role=\"launcher\"",
                          "no GUI domain for the user"}),
            1u)
      << f.log->all();

  f.maintain();
  f.h.clock.advance(4900ms);
  f.maintain();
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.h.host->launches().size(), 1u);

  f.h.clock.advance(200ms);
  f.maintain();
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.h.host->launches().size(), 2u);

  // Asking for the permission guide ignores the back-off.
  f.maintain(true);
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.h.host->launches().size(), 3u);

  // Once launches work again the window comes up and the back-off is gone.
  f.h.host->set_plan(LaunchPlan{});
  f.h.clock.advance(6s);
  f.maintain();
  ASSERT_TRUE(f.settled());
  w = f.supervisor();
  EXPECT_TRUE(w.window_agent.has_value());
  EXPECT_FALSE(w.relaunch_after.has_value());
}

TEST(RuntimeWindowSupervision, OneLaunchAtATimeAndTheLoopDoesNotWaitForIt) {
  WindowFixture f;
  LaunchPlan slow;
  slow.hello_delay = 400ms;
  f.h.host->set_plan(slow);
  f.maintain();
  // maintain_window came back while the window is still starting.
  EXPECT_TRUE(f.supervisor().launching.has_value());
  EXPECT_FALSE(f.supervisor().window_agent.has_value());
  f.maintain(true);
  f.maintain();
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.h.host->launches().size(), 1u);
  EXPECT_TRUE(f.supervisor().window_agent.has_value());
}

TEST(RuntimeWindowSupervision, ShowsThePermissionGuideInTheLiveWindow) {
  WindowFixture f;
  const auto window = f.h.attach_agent(f.generation, "launcher");
  f.maintain(true);
  auto frames = drain_frames(window);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"type":"show_permissions","protocol_version":3})");
  EXPECT_EQ(f.supervisor().window_agent, window.agent_instance_id);

  // A window whose queue stays full: the guide is dropped after 250 ms.
  auto handle = f.handle_of(window);
  while (handle.outbound.try_send(state::AgentOutboundFrame(std::string("{}")))) {
  }
  f.maintain(true);
  EXPECT_EQ(f.log->count({"WARN failed to reopen macOS permission window",
                          "permissions UI command timed out", window.agent_instance_id}),
            1u)
      << f.log->all();
}

TEST(RuntimeWindowSupervision, FollowsThePermissionTargetAndStopsTheOldWindow) {
  WindowFixture f;
  const auto old_window = f.h.attach_agent(f.generation, "launcher", 4242);
  f.maintain();
  EXPECT_EQ(f.supervisor().window_agent, old_window.agent_instance_id);

  // Another console session becomes the permission target (it sorts first);
  // the old window is stopped before anything starts in the new one.
  f.h.host->set_sessions({RuntimeHarness::session("macos:cgs:100", "p2", 502),
                          RuntimeHarness::session("macos:cgs:257", "p1")});
  ASSERT_TRUE(f.h.reconcile());
  const auto next = *f.h.entry("macos:cgs:100");
  f.maintain();
  ASSERT_TRUE(f.settled());
  const auto terminated = f.h.host->terminated();
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0], 4242u);
  auto old_live = f.h.block_on(f.h.rt->agent_handle(old_window.key));
  EXPECT_FALSE(old_live.has_value());
  const auto w = f.supervisor();
  EXPECT_EQ(w.window_generation, next.view.os_session_generation);
  ASSERT_EQ(f.h.host->launches().size(), 1u);
  EXPECT_EQ(f.h.host->launches()[0].os_session_generation, next.view.os_session_generation);
  auto status = f.permission_status(next.view.os_session_generation);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reported);

  // Nobody at the computer: the window stops and none runs.
  f.h.host->set_sessions({});
  ASSERT_TRUE(f.h.reconcile());
  f.maintain();
  EXPECT_FALSE(f.supervisor().window_generation.has_value());
  EXPECT_EQ(f.h.host->launches().size(), 1u);
}

TEST(RuntimeWindowSupervision, StopWindowEndsThePendingAndTheLiveWindowAndLogsFailures) {
  WindowFixture f;
  const auto live = f.h.attach_agent(f.generation, "launcher", 4300);
  f.h.host->fail_termination_of(4300);
  f.h.block_on(f.h.rt->stop_window(f.generation));
  EXPECT_EQ(f.log->count({"WARN failed to terminate the session window", "pid=4300",
                          live.agent_instance_id}),
            1u)
      << f.log->all();

  (void)f.h.reserve_pending(f.generation, "launcher", 4301);
  f.h.host->fail_termination_of(4301);
  f.h.block_on(f.h.rt->stop_window(f.generation));
  EXPECT_EQ(f.log->count({"WARN failed to terminate the pending session window", "pid=4301"}), 1u)
      << f.log->all();
  auto tables = f.h.block_on(f.h.rt->agents->lock());
  EXPECT_TRUE(tables->pending.empty());
  EXPECT_TRUE(tables->live.empty());
}

TEST(RuntimeWindowSupervision, ALaunchOverTakenByAMoveSettlesNothing) {
  WindowFixture f;
  LaunchPlan slow;
  slow.launch_delay = 300ms;  // the move comes while the launch runs
  f.h.host->set_plan(slow);
  f.maintain();
  ASSERT_TRUE(f.supervisor().launching.has_value());
  f.h.host->set_sessions({});
  ASSERT_TRUE(f.h.reconcile());
  f.maintain();
  EXPECT_FALSE(f.supervisor().launching.has_value());
  // The launch task ends (it holds a reference to the runtime meanwhile).
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return f.h.rt.use_count() == 1; }, 10000ms));
  const auto w = f.supervisor();
  EXPECT_FALSE(w.window_generation.has_value());
  EXPECT_FALSE(w.window_agent.has_value());
  EXPECT_FALSE(w.relaunch_after.has_value());
  EXPECT_EQ(f.log->count({"failed to launch the session window"}), 0u) << f.log->all();
  auto live = f.h.block_on(f.h.rt->agent_handle(state::AgentKey{f.generation, "launcher"}));
  EXPECT_FALSE(live.has_value());
}

// -- user mode: the window of this process ----------------------------------------------

// Plays the launcher window of the process: hello, then reads frames until
// the link ends.
struct InProcessWindowPeer {
  std::mutex mu;
  std::vector<runtime::InProcessWindow> delivered_meta;
  std::vector<std::string> frames;
  bool say_hello = true;

  static Task<void> serve(std::shared_ptr<InProcessWindowPeer> self,
                          pelm_rmm_proto::framing::LocalStream stream) {
    namespace framing = pelm_rmm_proto::framing;
    if (!self->say_hello) {
      co_await async::sleep(3s);
      co_return;
    }
    auto w = co_await framing::write_frame(
        stream,
        std::string_view(R"({"type":"agent_hello","protocol_version":3,"capabilities":[]})"), 8192);
    if (!w) co_return;
    for (;;) {
      auto frame = co_await framing::read_frame_body(stream, 8192);
      if (!frame) co_return;
      std::lock_guard lock(self->mu);
      self->frames.emplace_back(frame->begin(), frame->end());
    }
  }
};

TEST(RuntimeWindowInProcess, UserModeLinksTheWindowOfThisProcess) {
  RuntimeHarness::Options options;
  options.parts.mode = mode::ServiceMode::User;
  WindowFixture f(std::move(options));
  auto [events_tx, events_rx] = async::channel<ipc::AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
  ASSERT_TRUE(f.h.rt->ipc_events->set(events_tx));

  // The hash is stored, yet a portable window never shows unattended access.
  f.h.block_on(f.h.rt->change_unattended(pelm_base::secret::SecretString("$argon2id$v=19$x")));

  auto peer = std::make_shared<InProcessWindowPeer>();
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex seen_mu;
  auto* exec = &f.h.exec;
  auto sink = [peer, exec, &seen, &seen_mu](runtime::InProcessWindow window) {
    {
      std::lock_guard lock(seen_mu);
      seen.emplace_back(window.agent_instance_id, window.os_session_generation);
    }
    exec->spawn(InProcessWindowPeer::serve(peer, std::move(window.stream)));
    return true;
  };
  auto hosted = runtime::ServiceRuntime::host_window_in_process(f.h.rt, sink);
  ASSERT_TRUE(hosted);

  f.maintain();
  ASSERT_TRUE(f.settled());
  const auto w = f.supervisor();
  ASSERT_TRUE(w.window_agent.has_value()) << f.log->all();
  EXPECT_TRUE(f.h.host->launches().empty());
  {
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, *w.window_agent);
    EXPECT_EQ(seen[0].second, f.generation);
  }
  auto handle = f.h.block_on(f.h.rt->agent_handle(state::AgentKey{f.generation, "launcher"}));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->pid, static_cast<std::int32_t>(::getpid()));
  // After the bootstrap answer, the window's state.
  ASSERT_TRUE(RuntimeHarness::wait_until([&] {
    std::lock_guard lock(peer->mu);
    return !of_type(peer->frames, "device_state").empty();
  }));
  {
    std::lock_guard lock(peer->mu);
    const auto state = of_type(peer->frames, "device_state");
    EXPECT_NE(state[0].find(R"("mode":"portable")"), std::string::npos);
    EXPECT_NE(state[0].find(R"("unattended_enabled":false)"), std::string::npos);
  }

  // Moving to another session ends the window by its registry entry, never
  // by its PID (which is the service's own).
  f.h.host->set_sessions({RuntimeHarness::session("macos:cgs:100", "p2", 502),
                          RuntimeHarness::session("macos:cgs:257", "p1")});
  ASSERT_TRUE(f.h.reconcile());
  f.maintain();
  ASSERT_TRUE(f.settled());
  EXPECT_TRUE(f.h.host->terminated().empty());
  auto old = f.h.block_on(f.h.rt->agent_handle(state::AgentKey{f.generation, "launcher"}));
  EXPECT_FALSE(old.has_value());
}

TEST(RuntimeWindowInProcess, LinkFailuresBackOff) {
  struct Case {
    const char* name;
    bool ipc_running;
    bool sink_accepts;
    bool hello;
    const char* error;
  };
  const Case cases[] = {
      {"no IPC", false, true, true, "the service's IPC is not running yet"},
      {"window gone", true, false, true, "the launcher window of this process is gone"},
      {"no hello", true, true, false, "the in-process launcher window did not authenticate"},
  };
  for (const auto& c : cases) {
    RuntimeHarness::Options options;
    options.parts.mode = mode::ServiceMode::User;
    WindowFixture f(std::move(options));
    auto [events_tx, events_rx] = async::channel<ipc::AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
    if (c.ipc_running) {
      ASSERT_TRUE(f.h.rt->ipc_events->set(events_tx));
    }
    auto peer = std::make_shared<InProcessWindowPeer>();
    peer->say_hello = c.hello;
    auto* exec = &f.h.exec;
    const bool accepts = c.sink_accepts;
    auto hosted = runtime::ServiceRuntime::host_window_in_process(
        f.h.rt, [peer, exec, accepts](runtime::InProcessWindow window) {
          if (!accepts) return false;
          exec->spawn(InProcessWindowPeer::serve(peer, std::move(window.stream)));
          return true;
        });
    ASSERT_TRUE(hosted);
    f.maintain();
    ASSERT_TRUE(f.settled()) << c.name;
    const auto w = f.supervisor();
    EXPECT_FALSE(w.window_agent.has_value()) << c.name;
    EXPECT_TRUE(w.relaunch_after.has_value()) << c.name;
    EXPECT_EQ(f.log->count({"WARN failed to launch the session window", c.error}), 1u)
        << c.name << "\n"
        << f.log->all();
    // No reservation is left behind.
    auto g = f.h.block_on(f.h.rt->agents->lock());
    EXPECT_TRUE(g->pending.empty()) << c.name;
  }
}

}  // namespace
}  // namespace pelm_service::runtime_testing
