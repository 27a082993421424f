// Agents in the runtime: provisioning, the agent IPC events, the bounded
// hand-overs and the registry operations.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/uuid/uuid.hpp"
#include "pelm-service/tests/ipc_test_support.hpp"
#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {
namespace {

using backend::BackendControl;
using E = ipc::AgentIpcEvent;

// A harness with one discovered session in its catalog.
struct SessionFixture {
  RuntimeHarness h;
  state::SessionEntry entry;
  std::string generation;

  SessionFixture() {
    h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
    if (!h.reconcile()) throw std::runtime_error("no session");
    entry = *h.entry("macos:cgs:257");
    generation = entry.view.os_session_generation;
  }
  runtime::Result<state::AgentHandle> ensure(const std::string& role = "rc") {
    return h.block_on(h.rt->ensure_agent(entry, role, h.sessions_tx));
  }
  runtime::Result<void> handle(E::Variant v) {
    return h.block_on(h.rt->handle_ipc_event(E{std::move(v)}, h.control_tx(), h.sessions_tx));
  }
  runtime::Result<void> handle(E::Variant v, runtime::ControlTx control) {
    return h.block_on(h.rt->handle_ipc_event(E{std::move(v)}, std::move(control), h.sessions_tx));
  }
};

E::AttemptStatus status_of(const FakeAgent& agent, std::string attempt, std::string status,
                           std::optional<std::string> reason = std::nullopt) {
  E::AttemptStatus s;
  s.agent_instance_id = agent.agent_instance_id;
  s.record.type = "attempt_status";
  s.record.protocol_version = 3;
  s.record.communication_attempt_id = std::move(attempt);
  s.record.status = std::move(status);
  s.record.reason = std::move(reason);
  return s;
}

// -- provisioning -------------------------------------------------------------------

TEST(RuntimeProvisioning, LiveAgentIsReturnedWithoutLaunchOrCatalogChange) {
  SessionFixture f;
  const auto agent = f.h.attach_agent(f.generation, "rc");
  const auto revision = f.h.sessions_rx->borrow()->revision;
  auto got = f.ensure();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent_instance_id, agent.agent_instance_id);
  EXPECT_TRUE(f.h.host->launches().empty());
  EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::stopped);
  EXPECT_EQ(f.h.sessions_rx->borrow()->revision, revision);
}

TEST(RuntimeProvisioning, LaunchesOnceForConcurrentCallersAndWaitsForTheHello) {
  SessionFixture f;
  LaunchPlan plan;
  plan.hello_delay = 200ms;
  f.h.host->set_plan(plan);
  auto a = f.h.exec.spawn(f.h.rt->ensure_agent(f.entry, "rc", f.h.sessions_tx));
  auto b = f.h.exec.spawn(f.h.rt->ensure_agent(f.entry, "rc", f.h.sessions_tx));
  auto ra = a.blocking_join();
  auto rb = b.blocking_join();
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ((*ra)->agent_instance_id, (*rb)->agent_instance_id);
  const auto launches = f.h.host->launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto& launch = launches[0];
  EXPECT_EQ(launch.agent_instance_id, (*ra)->agent_instance_id);
  EXPECT_EQ(launch.os_session_id, "macos:cgs:257");
  EXPECT_EQ(launch.target_uid, 501u);
  EXPECT_EQ(launch.target_os_session, 257u);
  EXPECT_EQ(launch.expected_executable, "/opt/zedeviv/zedeviv");
  EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::authenticated);
  EXPECT_EQ(f.h.sessions_rx->borrow()->sessions[0].agent_state, state::AgentState::authenticated);
}

TEST(RuntimeProvisioning, DisconnectedAgentIsReplaced) {
  auto logs = LogCapture::install();
  SessionFixture f;
  auto old = f.h.attach_agent(f.generation, "rc", 7100);
  old.outbound.reset();  // its connection ended
  f.h.host->fail_termination_of(7100);
  auto got = f.ensure();
  ASSERT_TRUE(got);
  EXPECT_NE(got->agent_instance_id, old.agent_instance_id);
  EXPECT_EQ(f.h.host->terminated(), (std::vector<std::uint32_t>{7100}));
  EXPECT_EQ(logs->count({"WARN failed to terminate stale disconnected agent before replacement",
                         old.agent_instance_id, "pid=7100"}),
            1u);
}

TEST(RuntimeProvisioning, FailuresWithinTheBootstrapDeadline) {
  struct Case {
    const char* name;
    LaunchPlan plan;
    std::string error;
    bool terminated;  // the launched process is ended
  };
  LaunchPlan slow_launch;
  slow_launch.launch_delay = 1200ms;
  LaunchPlan late_hello;  // 0.9 s of launch leave 0.1 s for the hello
  late_hello.launch_delay = 900ms;
  late_hello.hello_delay = 400ms;
  LaunchPlan failing;
  failing.fail = "launchctl bootstrap failed: Bootstrap failed: 5";
  LaunchPlan silent;
  silent.hello = false;
  const std::vector<Case> cases = {
      {"launch too slow", slow_launch, "agent launch timed out", false},
      {"hello too late", late_hello, "agent bootstrap timed out", true},
      {"launch fails", failing, "launchctl bootstrap failed: Bootstrap failed: 5", true},
      {"no hello", silent, "agent bootstrap timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    f.h.host->set_plan(c.plan);
    const auto start = Clock::now();
    auto got = f.ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(f.h.host->terminated().size(), c.terminated ? 1u : 0u);
    EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::stopped);
    // No reservation is left, so a late hello is refused and the next call
    // starts afresh.
    auto pending =
        f.h.block_on([](std::shared_ptr<runtime::ServiceRuntime> rt) -> Task<std::size_t> {
          auto t = co_await rt->agents->lock();
          co_return t->pending.size();
        }(f.h.rt));
    EXPECT_EQ(pending, 0u);
    std::this_thread::sleep_for(c.plan.launch_delay + c.plan.hello_delay);
    EXPECT_FALSE(f.h.block_on(f.h.rt->agent_handle(state::AgentKey{f.generation, "rc"})));
  }
}

// A hello read just before the bootstrap deadline is answered, and the
// runtime gives the launch up at that deadline: the link's attach and the
// runtime's cancellation race for the registry (its lock, held by the test,
// sets their order). Either the runtime takes the agent that attached at the
// last moment, or it ends the process and says why while the agent, which
// has read bootstrap_accepted, sees its link close. An agent that loses is
// never handed to a caller, so no attempt is started on it; the caller gets
// the time-out, which a connection request turns into "agent_unavailable".
TEST(RuntimeProvisioning, AHelloAnsweredAsTheLaunchIsGivenUp) {
  for (const bool attach_first : {false, true}) {
    SCOPED_TRACE(attach_first ? "the attach first" : "the cancellation first");
    SessionFixture f;
    // The launched process is this test's: the test commits its PID.
    LaunchPlan silent;
    silent.hello = false;
    silent.record_pid = false;
    f.h.host->set_plan(silent);
    auto agents = f.h.rt->agents;
    const state::AgentKey key{f.generation, "rc"};
    auto ensuring = f.h.exec.spawn(f.h.rt->ensure_agent(f.entry, "rc", f.h.sessions_tx));

    // The launch is under way; the runtime waits for the hello.
    auto committed = [&]() -> std::optional<state::AgentReservation> {
      return f.h.block_on([](std::shared_ptr<state::AgentRegistry> registry,
                             state::AgentKey k) -> Task<std::optional<state::AgentReservation>> {
        auto t = co_await registry->lock();
        auto it = t->pending.find(k);
        if (it == t->pending.end()) co_return std::nullopt;
        co_return it->second;
      }(agents, key));
    };
    std::optional<state::AgentReservation> pending;
    for (int i = 0; i < 1000 && !pending; ++i) {
      pending = committed();
      if (!pending) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pending);
    const auto launched = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(f.h.block_on(agents->commit_launched_pid(pending->agent_instance_id,
                                                         static_cast<std::int32_t>(launched))));
    pending = committed();
    ASSERT_TRUE(pending && pending->launched_pid);
    std::this_thread::sleep_for(200ms);  // the commit's wake-up settles
    ASSERT_LT(Clock::now() + 300ms, pending->deadline);

    std::optional<async::Mutex<state::AgentRegistry::Tables>::Guard> held;
    held.emplace(f.h.block_on(agents->lock()));
    // Waits until `n` tasks wait for the lock.
    auto queued = [&](std::size_t n) {
      while (agents->lock_waiters() < n) {
        ASSERT_LT(Clock::now(), pending->deadline + 10s);
        std::this_thread::sleep_for(1ms);
      }
    };
    // The deadline passes: the runtime's cancellation waits for the lock.
    auto pass_the_deadline = [&](std::size_t waiting) {
      while (Clock::now() < pending->deadline + 50ms) std::this_thread::sleep_for(1ms);
      queued(waiting);
    };
    if (!attach_first) pass_the_deadline(1);

    // The connection as the listener hands it over: the hello was read while
    // the reservation stood. The peer is this test process.
    state::AgentReservation seen = *pending;
    seen.deadline = Clock::now() + 5s;
    seen.target_os_session.reset();
    seen.target_uid = static_cast<std::uint32_t>(::geteuid());
    seen.expected_executable = ipc_test::self_exe();
    auto identity = ipc::own_process_identity();
    ASSERT_TRUE(identity);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int peer = fds[1];
    auto stream = pelm_rmm_proto::framing::LocalStream::adopt(f.h.exec.executor(), fds[0]);
    ASSERT_TRUE(stream);
    auto [events_tx, events_rx] = async::channel<E>(ipc::kAgentIpcEventCapacity);
    auto served = f.h.exec.spawn(ipc::serve_authenticated_stream(
        std::move(*stream), *identity, seen, agents, std::move(events_tx), 10s));

    ASSERT_TRUE(ipc_test::send_frame_fd(peer, R"({"type":"agent_hello","protocol_version":3})"));
    auto answer = ipc_test::recv_frame_fd(peer);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"type":"bootstrap_accepted")")) << *answer;
    if (attach_first) {
      queued(1);
      pass_the_deadline(2);
    } else {
      queued(2);
    }
    held.reset();

    auto got = ensuring.blocking_join();
    ASSERT_TRUE(got);
    if (attach_first) {
      ASSERT_TRUE(*got) << got->error().to_string();
      EXPECT_EQ((**got).agent_instance_id, pending->agent_instance_id);
      EXPECT_TRUE(f.h.host->terminated().empty());
      EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::authenticated);
      auto connected = f.h.block_on(async::timeout(5s, events_rx.recv()));
      ASSERT_TRUE(connected && *connected);
      EXPECT_EQ((*connected)->name(), "AgentConnected");
      ::close(peer);
      auto link = served.blocking_join();
      EXPECT_TRUE(link);  // the link ran until the peer closed it
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().to_string(), "agent bootstrap timed out");
      EXPECT_EQ(f.h.host->terminated(), (std::vector<std::uint32_t>{launched}));
      EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::stopped);
      EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
      auto link = served.blocking_join();
      ASSERT_TRUE(link);
      ASSERT_FALSE(*link);
      EXPECT_EQ(link->error().to_string(), "unknown or expired agent instance");
      // The runtime never heard of the link.
      EXPECT_FALSE(events_rx.try_recv());
      EXPECT_FALSE(f.h.block_on(agents->handle(key)));
      ::close(peer);
    }
  }
}

TEST(RuntimeProvisioning, WindowRolesLeaveTheCatalogAlone) {
  SessionFixture f;
  LaunchPlan silent;
  silent.hello = false;
  f.h.host->set_plan(silent);
  const auto revision = f.h.sessions_rx->borrow()->revision;
  auto got = f.ensure("launcher");
  ASSERT_FALSE(got);
  EXPECT_EQ(f.h.sessions_rx->borrow()->revision, revision);
  f.h.host->set_plan(LaunchPlan{});
  ASSERT_TRUE(f.ensure("launcher"));
  EXPECT_EQ(f.h.sessions_rx->borrow()->revision, revision);
}

// -- agent IPC events -----------------------------------------------------------------

TEST(RuntimeIpcEvents, AttemptStatusIsForwardedAfterTerminalStatusesCloseTheAttempt) {
  struct Case {
    const char* status;
    std::optional<std::string> reason;
    std::optional<std::string> close_code;  // none: only forwarded
  };
  const std::vector<Case> cases = {
      {"accepted", std::nullopt, std::nullopt},
      {"closed", "capture_failed", "capture_failed"},
      {"rejected", std::nullopt, "agent_rejected"},
      {"error", std::nullopt, "agent_closed"},
      {"closed", std::nullopt, "agent_closed"},
      {"closed", "", "agent_closed"},
      {"rejected", "", "agent_rejected"},
      // A failure's text ends with its cause; the attempt closes with the
      // last code in it, or the status's own when it holds none.
      {"error", "video_stream_failed: screen_capture_permanent_error",
       "screen_capture_permanent_error"},
      {"error", "remote_answer_failed: Failed to set remote answer sdp: bad m-line",
       "remote_answer_failed"},
      {"error", "PeerConnection::new: ICE URL holds a NUL byte", "agent_closed"},
      {"error", "channel closed before start_rc: code=1000 reason=", "agent_closed"},
      {"rejected", "this Wayland desktop cannot be controlled remotely: its compositor went",
       "agent_rejected"},
      {"closed", "Session_Ended", "agent_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.reason.value_or("-"));
    SessionFixture f;
    const auto agent = f.h.attach_agent(f.generation, "rc");
    f.h.insert(f.h.record("conn-1", f.entry, agent, "att-1", 60s));
    ASSERT_TRUE(f.handle(status_of(agent, "att-1", c.status, c.reason)));
    if (c.close_code) {
      auto item = f.h.next_control();
      ASSERT_TRUE(item);
      const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
      ASSERT_NE(close, nullptr);
      EXPECT_EQ(close->reason, *c.close_code);
      EXPECT_FALSE(f.h.get("conn-1")->communication_attempt_id);
      auto stop = agent.next_frame();
      ASSERT_TRUE(stop);
      EXPECT_NE(stop->find("\"reason\":\"" + *c.close_code + "\""), std::string::npos);
    } else {
      EXPECT_TRUE(f.h.get("conn-1")->communication_attempt_id);
    }
    auto item = f.h.next_control();
    ASSERT_TRUE(item);
    const auto* forwarded = std::get_if<BackendControl::AgentStatus>(&item->v);
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->service_connection_id, "conn-1");
    EXPECT_EQ(forwarded->communication_attempt_id, "att-1");
    EXPECT_EQ(forwarded->agent_instance_id, agent.agent_instance_id);
    EXPECT_EQ(forwarded->status, c.status);
    EXPECT_EQ(forwarded->reason, c.reason);
    EXPECT_TRUE(f.h.control_idle());
  }
}

TEST(RuntimeIpcEvents, UnadmittedQuickAttemptEndsLocallyAndWithdrawsItsPrompt) {
  SessionFixture f;
  const auto agent = f.h.attach_agent(f.generation, "rc");
  const auto window = f.h.attach_agent(f.generation, "launcher");
  auto record = f.h.record("conn-q", f.entry, agent, "att-q", 60s);
  record.quick = state::QuickPeer{"op-1", "Olivia", "Acme", false};
  f.h.insert(record);
  gate::PendingConsent consent{"req-1",
                               "conn-q",
                               "att-q",
                               agent.agent_instance_id,
                               "op-1",
                               window.agent_instance_id,
                               f.h.clock.now() + 60s};
  f.h.block_on(
      [](std::shared_ptr<runtime::ServiceRuntime> rt, gate::PendingConsent c) -> Task<void> {
        auto g = co_await rt->gates->lock();
        g->add_consent(std::move(c));
      }(f.h.rt, consent));

  ASSERT_TRUE(f.handle(status_of(agent, "att-q", "closed")));
  auto closed = window.next_frame();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, R"({"type":"consent_closed","protocol_version":3,"request_id":"req-1"})");
  EXPECT_FALSE(f.h.get("conn-q")->communication_attempt_id);
  // The backend only hears the status: no attempt close, no stop to the agent.
  auto item = f.h.next_control();
  ASSERT_TRUE(item);
  EXPECT_TRUE(std::holds_alternative<BackendControl::AgentStatus>(item->v));
  EXPECT_TRUE(f.h.control_idle());
  EXPECT_TRUE(agent.idle());
}

TEST(RuntimeIpcEvents, FailedCloseIsTheHandlersErrorAndStopsTheForward) {
  auto logs = LogCapture::install();
  SessionFixture f;
  const auto agent = f.h.attach_agent(f.generation, "rc");
  f.h.insert(f.h.record("conn-1", f.entry, agent, "att-1", 60s));
  auto [tx, rx] = async::channel<BackendControl>(4);
  rx.close();
  auto r = f.handle(status_of(agent, "att-1", "error"), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel closed");

  // A status for an attempt the sender does not serve is stale.
  ASSERT_TRUE(f.handle(status_of(agent, "att-other", "accepted")));
  EXPECT_EQ(logs->count({"WARN ignored stale agent attempt_status", agent.agent_instance_id}), 1u);
  EXPECT_TRUE(f.h.control_idle());
}

TEST(RuntimeIpcEvents, RegistrationByIdIsRefusedToLiveWindowsOnly) {
  SessionFixture f;
  const auto window = f.h.attach_agent(f.generation, "registration");
  const auto rc = f.h.attach_agent(f.generation, "rc");
  ASSERT_TRUE(f.handle(E::GetRegisterId{rc.agent_instance_id, ""}));
  EXPECT_TRUE(rc.idle());
  ASSERT_TRUE(f.handle(E::GetRegisterId{window.agent_instance_id, ""}));
  auto frame = window.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(
      *frame,
      R"({"type":"registration_error","protocol_version":3,"code":"registration_id_unsupported",)"
      R"("message":"registration by id is not available on this platform; use a registration token"})");
}

TEST(RuntimeIpcEvents, DisconnectCountsOnlyFromTheSessionsOwnLauncher) {
  auto logs = LogCapture::install();
  SessionFixture f;
  const auto agent = f.h.attach_agent(f.generation, "rc");
  const auto window = f.h.attach_agent(f.generation, "launcher");
  const auto foreign = f.h.attach_agent("another-gen", "launcher");
  auto record = f.h.record("conn-q", f.entry, agent, "att-q", 60s);
  record.quick = state::QuickPeer{"op-1", "Olivia", "Acme", true};
  f.h.insert(record);

  ASSERT_TRUE(f.handle(E::Disconnect{foreign.agent_instance_id, "conn-q"}));
  EXPECT_EQ(logs->count({"WARN ignored a disconnect from another session's window",
                         "service_connection_id=\"conn-q\""}),
            1u);
  EXPECT_TRUE(f.h.get("conn-q")->communication_attempt_id);
  EXPECT_TRUE(f.h.control_idle());

  ASSERT_TRUE(f.handle(E::Disconnect{window.agent_instance_id, "conn-q"}));
  EXPECT_EQ(logs->count({"INFO quick connection ended at the device"}), 1u);
  auto item = f.h.next_control();
  ASSERT_TRUE(item);
  const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->reason, "device_disconnected");
}

TEST(RuntimeIpcEvents, ClosedAgentIsReapedAndItsAttemptsClosed) {
  SessionFixture f;
  const auto agent = f.h.attach_agent(f.generation, "rc", 7200);
  f.h.block_on(
      f.h.rt->set_agent_state(f.generation, state::AgentState::authenticated, f.h.sessions_tx));
  f.h.insert(f.h.record("conn-1", f.entry, agent, "att-1", 60s));
  f.h.insert(f.h.record("conn-2", f.entry, agent, "att-2", 60s));
  f.h.insert(f.h.record("conn-3", f.entry, agent, std::nullopt));
  // The IPC layer has detached it before it reports the end.
  f.h.block_on(ipc::detach_agent(*f.h.rt->agents, agent.agent_instance_id));
  ASSERT_TRUE(f.handle(E::AgentDisconnected{agent.agent_instance_id, f.generation,
                                            protocol::AgentRole("rc"), 7200}));
  EXPECT_EQ(f.h.host->terminated(), (std::vector<std::uint32_t>{7200}));
  EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::stopped);
  std::set<std::string> closed;
  for (int i = 0; i < 2; ++i) {
    auto item = f.h.next_control();
    ASSERT_TRUE(item);
    const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->reason, "agent_disconnected");
    closed.insert(close->service_connection_id);
  }
  EXPECT_EQ(closed, (std::set<std::string>{"conn-1", "conn-2"}));
  EXPECT_TRUE(f.h.control_idle());
}

TEST(RuntimeIpcEvents, LossOfTheSupervisedLauncherSetsTheRelaunchBackoff) {
  SessionFixture f;
  const auto window = f.h.attach_agent(f.generation, "launcher", 7300);
  const auto other = f.h.attach_agent("gen-x", "launcher", 7301);
  f.h.block_on([](std::shared_ptr<runtime::ServiceRuntime> rt, std::string id) -> Task<void> {
    auto w = co_await rt->windows->lock();
    w->window_agent = id;
  }(f.h.rt, window.agent_instance_id));
  auto supervisor = [&f] {
    return f.h.block_on(
        [](std::shared_ptr<runtime::ServiceRuntime> rt) -> Task<runtime::WindowSupervisor> {
          auto w = co_await rt->windows->lock();
          co_return *w;
        }(f.h.rt));
  };
  // Another launcher's end leaves the supervised window alone.
  ASSERT_TRUE(f.handle(E::AgentDisconnected{other.agent_instance_id, "gen-x",
                                            protocol::AgentRole("launcher"), 7301}));
  EXPECT_EQ(supervisor().window_agent, window.agent_instance_id);
  const auto before = f.h.clock.now();
  ASSERT_TRUE(f.handle(E::AgentDisconnected{window.agent_instance_id, f.generation,
                                            protocol::AgentRole("launcher"), 7300}));
  const auto w = supervisor();
  EXPECT_FALSE(w.window_agent);
  ASSERT_TRUE(w.relaunch_after);
  EXPECT_GE(*w.relaunch_after, before + 5s);
  EXPECT_LE(*w.relaunch_after, f.h.clock.now() + 5s);
  EXPECT_EQ(f.h.host->terminated(), (std::vector<std::uint32_t>{7301, 7300}));
}

TEST(RuntimeIpcEvents, SmallEvents) {
  auto logs = LogCapture::install();
  SessionFixture f;
  const auto window = f.h.attach_agent(f.generation, "launcher");

  // The rc agent's hello marks the session's agent authenticated.
  ASSERT_TRUE(f.handle(E::AgentConnected{"agent-x", f.generation, protocol::AgentRole("rc")}));
  EXPECT_EQ(f.h.agent_state("macos:cgs:257"), state::AgentState::authenticated);

  // A clipboard bridge event is logged once, without its payload.
  E::ClipboardBridgeEvent bridged{"agent-x", f.generation, protocol::AgentRole("rc"), {}};
  bridged.record.event = "offer";
  bridged.record.channel = "clipboard";
  bridged.record.payload_base64 = "c2VjcmV0IHBhc3N3b3Jk";
  ASSERT_TRUE(f.handle(std::move(bridged)));
  EXPECT_EQ(logs->count({"WARN ignored Windows clipboard bridge event on this platform",
                         "event=\"offer\"", "channel=\"clipboard\""}),
            1u);
  EXPECT_EQ(logs->all().find("c2VjcmV0"), std::string::npos);

  // A join reply that matches no pending join is stale.
  ASSERT_TRUE(f.handle(E::WindowReply{window.agent_instance_id, "join-1", true, true}));
  EXPECT_EQ(logs->count({"WARN ignored a stale join reply", window.agent_instance_id}), 1u);
}

// -- hand-overs and the registry --------------------------------------------------------

TEST(RuntimeQueueing, HandOversWaitAtMost250Milliseconds) {
  RuntimeHarness h;
  auto [tx, rx] = async::channel<BackendControl>(1);
  ASSERT_TRUE(tx.try_send(BackendControl{BackendControl::Reject{"a", "b", "c"}}));
  auto start = Clock::now();
  auto full = h.block_on(
      runtime::queue_backend_control(BackendControl{BackendControl::Reject{"d", "e", "f"}}, tx));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "timed out queueing backend control message");
  EXPECT_GE(Clock::now() - start, 250ms);
  rx.close();
  auto closed = h.block_on(
      runtime::queue_backend_control(BackendControl{BackendControl::Reject{"d", "e", "f"}}, tx));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), runtime::QueueError::Kind::closed);

  // A window whose process has gone fails at once.
  auto window = h.attach_agent("gen-1", "launcher");
  auto handle = *h.block_on(h.rt->agent_handle(window.key));
  window.outbound.reset();
  start = Clock::now();
  auto gone = h.block_on(
      runtime::send_window_command(handle, state::AgentOutboundFrame(std::string("{}"))));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), runtime::QueueError::Kind::closed);
  EXPECT_LT(Clock::now() - start, 200ms);

  auto busy = h.attach_agent("gen-2", "launcher");
  auto busy_handle = *h.block_on(h.rt->agent_handle(busy.key));
  while (busy_handle.outbound.try_send(state::AgentOutboundFrame(std::string("{}")))) {
  }
  auto late = h.block_on(
      runtime::send_window_command(busy_handle, state::AgentOutboundFrame(std::string("{}"))));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "window command timed out");
}

TEST(RuntimeQueueing, ReserveFindsLiveOrPendingOrMakesANewReservation) {
  RuntimeHarness h;
  const state::AgentKey key{"gen-1", "rc"};
  const state::AgentLaunchDetails details{"macos:1", "/opt/agent", 3u, 501u, true};
  const auto before = Clock::now();
  auto first = h.block_on(h.rt->reserve_agent(key, details, 10s));
  ASSERT_EQ(first.kind, state::Reserved::Kind::reserved);
  EXPECT_FALSE(first.stale);
  // The new reservation carries the launch details and the deadline.
  EXPECT_TRUE(pelm_base::uuid::is_uuid_v4(first.reservation->agent_instance_id));
  EXPECT_EQ(first.reservation->os_session_id, "macos:1");
  EXPECT_EQ(first.reservation->expected_executable, "/opt/agent");
  EXPECT_EQ(first.reservation->target_os_session, 3u);
  EXPECT_EQ(first.reservation->target_uid, 501u);
  EXPECT_TRUE(first.reservation->login_window);
  EXPECT_FALSE(first.reservation->launched_pid);
  EXPECT_GE(first.reservation->deadline, before + 10s);
  EXPECT_LE(first.reservation->deadline, Clock::now() + 10s);
  EXPECT_EQ(h.block_on(h.rt->agents->pending_for_instance(first.reservation->agent_instance_id))
                ->agent_instance_id,
            first.reservation->agent_instance_id);
  auto second = h.block_on(h.rt->reserve_agent(key, {}, 10s));
  ASSERT_EQ(second.kind, state::Reserved::Kind::pending);
  EXPECT_EQ(second.reservation->agent_instance_id, first.reservation->agent_instance_id);
  (void)h.block_on(h.rt->cancel_reservation(first.reservation->agent_instance_id));

  auto live = h.attach_agent("gen-1", "rc", 7400);
  auto found = h.block_on(h.rt->reserve_agent(key, {}, 10s));
  ASSERT_EQ(found.kind, state::Reserved::Kind::live);
  EXPECT_EQ(found.handle->agent_instance_id, live.agent_instance_id);
  EXPECT_EQ(h.block_on(h.rt->agent_for_instance(live.agent_instance_id, "gen-1"))->pid, 7400);
  EXPECT_FALSE(h.block_on(h.rt->agent_for_instance(live.agent_instance_id, "gen-2")));

  // Its connection ended: the entry is taken out and handed back.
  live.outbound.reset();
  auto replaced = h.block_on(h.rt->reserve_agent(key, {}, 10s));
  ASSERT_EQ(replaced.kind, state::Reserved::Kind::reserved);
  ASSERT_TRUE(replaced.stale);
  EXPECT_EQ(replaced.stale->agent_instance_id, live.agent_instance_id);
  EXPECT_NE(replaced.reservation->agent_instance_id, first.reservation->agent_instance_id);
  EXPECT_FALSE(h.block_on(h.rt->agent_handle(key)));
}

TEST(RuntimeQueueing, AStaleAgentBesideALaunchUnderWayGoesWithoutTermination) {
  RuntimeHarness h;
  const state::AgentKey key{"gen-1", "rc"};
  auto stale = h.attach_agent("gen-1", "rc", 7401);
  stale.outbound.reset();
  const auto pending = h.reserve_pending("gen-1", "rc", 7402);
  auto found = h.block_on(h.rt->reserve_agent(key, {}, 10s));
  ASSERT_EQ(found.kind, state::Reserved::Kind::pending);
  EXPECT_EQ(found.reservation->agent_instance_id, pending.agent_instance_id);
  // The stale entry is taken out, and not handed on to be terminated.
  EXPECT_FALSE(found.stale);
  EXPECT_FALSE(h.block_on(h.rt->agent_handle(key)));
}

}  // namespace
}  // namespace pelm_service::runtime_testing
