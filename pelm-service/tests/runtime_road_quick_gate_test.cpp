// The quick gate of an attended connection: the consent prompt and its
// answers, the unattended password with its guessing limit, the report to
// the backend before the agent may go on, and the answers to the agent.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pelm-service/src/gate/password.hpp"
#include "pelm-service/tests/runtime_road_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using Control = BackendControl;
constexpr std::string_view kPassword = "correct horse battery staple";

Task<std::vector<gate::PendingConsent>> consents(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->gates->lock();
  co_return g->consents();
}

Task<void> clear_attempt(std::shared_ptr<runtime::ServiceRuntime> rt, std::string id) {
  auto g = co_await rt->connections->lock();
  (void)g->clear_attempt(id, std::nullopt);
}

std::shared_ptr<device::SharedDevice> device_with_hash(bool with_hash) {
  device::DeviceRecord record;
  record.swid = "0b5c3f2e-6a55-4d6f-9c1e-2f4a1b7c9d01";
  if (with_hash) {
    auto hash = gate::hash_unattended_password(kPassword);
    if (!hash) throw std::runtime_error(hash.error());
    record.unattended_hash = pelm_base::secret::SecretString(*hash);
  }
  // Nothing is committed, so the file is never written.
  return device::SharedDevice::create(
      std::move(record), std::filesystem::temp_directory_path() / "pelm-road-unused-device.bin");
}

struct Options {
  mode::ServiceMode mode = mode::ServiceMode::Machine;
  bool hash = false;
  bool window = true;
  protocol::SessionState state = protocol::SessionState::available;
};

// One quick connection "q-1" with its attempt "att-1", served by an agent,
// with or without a launcher window in its session.
class Gate {
 public:
  explicit Gate(Options o = {}) : h(harness_options(o)) {
    auto s = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
    s.state = o.state;
    h.host->set_sessions({s});
    h.reconcile();
    entry = *h.entry("macos:cgs:257");
    agent = h.attach_agent(entry.view.os_session_generation, "rc", 4242,
                           {"video", "input", "quick_gate.v1"});
    if (o.window) window = h.attach_agent(entry.view.os_session_generation, "launcher", 4343);
    record = h.record("q-1", entry, agent, "att-1", 60s);
    record.quick = state::QuickPeer{"op-1", "Olga Operator", "Acme Support", false};
    h.insert(record);
  }

  runtime::Result<void> gate(std::string kind, std::string_view password = {},
                             std::string attempt = "att-1") {
    return gate_with(h.control_tx(), std::move(kind), password, std::move(attempt));
  }
  runtime::Result<void> gate_with(runtime::ControlTx control, std::string kind,
                                  std::string_view password = {}, std::string attempt = "att-1") {
    ipc::AgentIpcEvent::QuickGate e;
    e.agent_instance_id = agent.agent_instance_id;
    e.record.type = "quick_gate";
    e.record.protocol_version = 3;
    e.record.communication_attempt_id = std::move(attempt);
    e.record.kind = std::move(kind);
    e.record.password = pelm_base::secret::SecretString(password);
    return h.block_on(h.rt->handle_quick_gate(std::move(e), std::move(control), h.sessions_tx));
  }
  ipc::AgentIpcEvent::WindowReply reply(std::string request_id, bool accept) const {
    return ipc::AgentIpcEvent::WindowReply{window.agent_instance_id, std::move(request_id), false,
                                           accept};
  }
  runtime::Result<void> answer(ipc::AgentIpcEvent::WindowReply r) {
    return h.block_on(h.rt->handle_consent_reply(std::move(r), h.control_tx(), h.sessions_tx));
  }
  // The status of the agent's next quick_gate_result.
  std::string result() {
    auto f = frame_of(agent);
    if (field(f, "type") != "quick_gate_result") return "<" + field(f, "type") + ">";
    EXPECT_EQ(number(f, "protocol_version"), 3u);
    EXPECT_EQ(field(f, "communication_attempt_id"), "att-1");
    return field(f, "status");
  }
  // The consent prompt the window received; its request id.
  std::string prompt() {
    auto f = frame_of(window);
    EXPECT_EQ(field(f, "type"), "consent_request");
    EXPECT_EQ(field(f, "operator_name"), "Olga Operator");
    EXPECT_EQ(field(f, "tenant_name"), "Acme Support");
    EXPECT_EQ(number(f, "timeout_ms"), 60000u);
    return field(f, "request_id");
  }
  bool admitted() {
    auto r = h.get("q-1");
    return r && r->quick && r->quick->admitted;
  }

  RuntimeHarness h;
  state::SessionEntry entry;
  FakeAgent agent;
  FakeAgent window;
  state::ConnectionRecord record;

 private:
  static RuntimeHarness::Options harness_options(const Options& o) {
    RuntimeHarness::Options options;
    options.parts.mode = o.mode;
    options.parts.device = device_with_hash(o.hash);
    return options;
  }
};

TEST(RoadQuickGate, ConsentRoundTripReportsTheOpeningThenLetsTheAgentGoOn) {
  auto logs = LogCapture::install();
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_TRUE(g.agent.idle());
  EXPECT_TRUE(g.h.control_idle());
  EXPECT_EQ(logs->count({"INFO", "consent requested in the launcher window",
                         "service_connection_id=\"q-1\"", "communication_attempt_id=\"att-1\""}),
            1u);
  auto pending = g.h.block_on(consents(g.h.rt));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, request_id);
  EXPECT_EQ(pending[0].operator_id, "op-1");
  EXPECT_EQ(pending[0].window_agent_instance_id, g.window.agent_instance_id);
  EXPECT_EQ(pending[0].agent_instance_id, g.agent.agent_instance_id);
  EXPECT_GT(pending[0].deadline, g.h.clock.now() + 59s);

  ASSERT_TRUE(g.answer(g.reply(request_id, true)));
  auto item = g.h.next_control();
  const auto* status = as<Control::AgentStatus>(item);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->service_connection_id, "q-1");
  EXPECT_EQ(status->communication_attempt_id, "att-1");
  EXPECT_EQ(status->agent_instance_id, g.agent.agent_instance_id);
  EXPECT_EQ(status->status, "admitted");
  EXPECT_EQ(status->reason.value_or(""), "consent");
  EXPECT_EQ(g.result(), "ok");
  EXPECT_TRUE(g.admitted());
  EXPECT_TRUE(g.h.block_on(consents(g.h.rt)).empty());
  EXPECT_TRUE(g.window.idle());
  EXPECT_EQ(logs->count({"INFO", "quick gate answered", "status=\"ok\""}), 1u);
}

TEST(RoadQuickGate, TheAgentIsAnsweredOnlyAfterTheBackendTookTheReport) {
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  // A backend queue without room holds the report back.
  auto [tx, rx] = async::channel<BackendControl>(1);
  ASSERT_TRUE(tx.try_send(BackendControl{Control::Reject{"other", "x", "y"}}));
  auto task = g.h.rt->handle_consent_reply(g.reply(request_id, true), tx, g.h.sessions_tx);
  auto running = async::spawn(g.h.exec.executor(), std::move(task));
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return g.h.block_on(consents(g.h.rt)).empty(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(g.agent.idle()) << "the agent was answered before the backend was told";
  ASSERT_TRUE(rx.try_recv());  // room for the report
  auto item = RuntimeHarness::next_from(rx, 2000ms);
  const auto* status = as<Control::AgentStatus>(item);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "admitted");
  EXPECT_EQ(g.result(), "ok");
  ASSERT_TRUE(running.blocking_join());
}

TEST(RoadQuickGate, FiveWrongPasswordsThrottleTheNextWithoutLookingAtIt) {
  auto logs = LogCapture::install();
  Gate g(Options{.hash = true});
  // The runtime's clock runs on in real time, and each wrong password costs a
  // real hash check: the times below count from before the first failure.
  const Instant first = g.h.clock.now();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(g.gate("auth", "wrong password " + std::to_string(i)));
    EXPECT_EQ(g.result(), "unattended_denied") << i;
  }
  // The right password now: had it been checked, the gate would open.
  ASSERT_TRUE(g.gate("auth", kPassword));
  EXPECT_EQ(g.result(), "unattended_throttled");
  EXPECT_FALSE(g.admitted());
  EXPECT_TRUE(g.h.control_idle());

  g.h.clock.advance(first + 59s - g.h.clock.now());
  ASSERT_TRUE(g.gate("auth", kPassword));
  EXPECT_EQ(g.result(), "unattended_throttled");
  // Once the oldest failure is 60 s old, checking resumes (a little more than
  // a second on: the failure was stamped a moment after `first`).
  g.h.clock.advance(1500ms);
  ASSERT_TRUE(g.gate("auth", kPassword));
  auto item = g.h.next_control();
  const auto* status = as<Control::AgentStatus>(item);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "admitted");
  EXPECT_EQ(status->reason.value_or(""), "unattended");
  EXPECT_EQ(g.result(), "ok");
  EXPECT_TRUE(g.admitted());
  EXPECT_FALSE(logs->count({kPassword}) != 0);
  EXPECT_FALSE(logs->count({"wrong password"}) != 0);
}

TEST(RoadQuickGate, WithoutAStoredPasswordOrInUserModeThePasswordIsDenied) {
  {
    Gate g(Options{.hash = false});
    ASSERT_TRUE(g.gate("auth", kPassword));
    EXPECT_EQ(g.result(), "unattended_denied");
  }
  // User mode never checks, so it never counts towards the limit either.
  Gate g(Options{.mode = mode::ServiceMode::User, .hash = true});
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(g.gate("auth", kPassword));
    EXPECT_EQ(g.result(), "unattended_denied") << i;
  }
  EXPECT_TRUE(g.h.control_idle());
}

TEST(RoadQuickGate, WhenConsentCannotBeAskedTheAgentHearsWhatElseThereIs) {
  struct Row {
    Options options;
    std::string status;
  };
  const Row rows[] = {
      {Options{.hash = true, .window = false}, "password_required"},
      {Options{.hash = false, .window = false}, "consent_unavailable"},
      {Options{.mode = mode::ServiceMode::User, .hash = true, .window = false},
       "consent_unavailable"},
      // A window exists, but the session cannot show a prompt now.
      {Options{.hash = false, .state = protocol::SessionState::locked}, "consent_unavailable"},
  };
  for (const auto& row : rows) {
    Gate g(row.options);
    ASSERT_TRUE(g.gate("consent"));
    EXPECT_EQ(g.result(), row.status);
    EXPECT_TRUE(g.window.outbound == nullptr || g.window.idle());
    EXPECT_TRUE(g.h.block_on(consents(g.h.rt)).empty());
  }
}

TEST(RoadQuickGate, ASecondConsentGateWhileThePromptIsUpIsNotAnswered) {
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  (void)g.prompt();
  ASSERT_TRUE(g.gate("consent"));
  EXPECT_TRUE(g.window.idle());
  EXPECT_TRUE(g.agent.idle());
  EXPECT_EQ(g.h.block_on(consents(g.h.rt)).size(), 1u);
}

TEST(RoadQuickGate, OnlyTheWindowThatShowedThePromptCanAnswerIt) {
  auto logs = LogCapture::install();
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  auto other = g.h.attach_agent("some-other-generation", "launcher");
  ASSERT_TRUE(
      g.answer(ipc::AgentIpcEvent::WindowReply{other.agent_instance_id, request_id, false, true}));
  EXPECT_EQ(logs->count({"WARN", "ignored a stale consent reply",
                         "window_instance_id=\"" + other.agent_instance_id + "\""}),
            1u);
  EXPECT_EQ(g.h.block_on(consents(g.h.rt)).size(), 1u);
  EXPECT_TRUE(g.agent.idle());
  EXPECT_TRUE(g.h.control_idle());
  // The right window still can.
  ASSERT_TRUE(g.answer(g.reply(request_id, true)));
  EXPECT_EQ(g.result(), "ok");
}

TEST(RoadQuickGate, ARefusalIsTheAgentsAndTheOperatorIsDeclinedFor600Seconds) {
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  ASSERT_TRUE(g.answer(g.reply(g.prompt(), false)));
  EXPECT_EQ(g.result(), "consent_denied");
  EXPECT_FALSE(g.admitted());
  EXPECT_TRUE(g.h.control_idle());
  EXPECT_TRUE(g.window.idle());

  auto p = g.h.block_on(g.h.rt->prepare_connection(quick_request("q-2", "op-1"), g.h.sessions_tx));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, "consent_denied");
  g.h.clock.advance(600s);
  auto later =
      g.h.block_on(g.h.rt->prepare_connection(quick_request("q-3", "op-1"), g.h.sessions_tx));
  EXPECT_TRUE(later) << later.error().code;
}

TEST(RoadQuickGate, AnAnswerAfterTheAttemptEndedChangesNothing) {
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  g.h.block_on(clear_attempt(g.h.rt, "q-1"));
  ASSERT_TRUE(g.answer(g.reply(request_id, true)));
  EXPECT_TRUE(g.h.block_on(consents(g.h.rt)).empty());
  EXPECT_TRUE(g.h.control_idle());
  EXPECT_TRUE(g.agent.idle());
  EXPECT_TRUE(g.window.idle());
}

TEST(RoadQuickGate, AnOpeningTheBackendCannotHearIsRefused) {
  auto logs = LogCapture::install();
  Gate g;
  auto [tx, rx] = async::channel<BackendControl>(1);
  rx.close();
  ASSERT_TRUE(g.gate_with(tx, "consent"));
  const std::string request_id = g.prompt();
  ASSERT_TRUE(
      g.h.block_on(g.h.rt->handle_consent_reply(g.reply(request_id, true), tx, g.h.sessions_tx)));
  EXPECT_EQ(g.result(), "backend_unavailable");
  EXPECT_FALSE(g.admitted());
  EXPECT_EQ(
      logs->count({"WARN", "the gate's opening could not be reported to the backend; refusing",
                   "service_connection_id=\"q-1\"", "error=channel closed"}),
      1u)
      << logs->all();
}

TEST(RoadQuickGate, AnAttemptThatEndsWhileItsOpeningIsReportedGetsNoAnswer) {
  auto logs = LogCapture::install();
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  auto [tx, rx] = async::channel<BackendControl>(1);
  ASSERT_TRUE(tx.try_send(BackendControl{Control::Reject{"other", "x", "y"}}));
  auto task = g.h.rt->handle_consent_reply(g.reply(request_id, true), tx, g.h.sessions_tx);
  auto running = async::spawn(g.h.exec.executor(), std::move(task));
  ASSERT_TRUE(RuntimeHarness::wait_until([&] { return g.h.block_on(consents(g.h.rt)).empty(); }));
  g.h.block_on(clear_attempt(g.h.rt, "q-1"));
  ASSERT_TRUE(rx.try_recv());
  ASSERT_TRUE(running.blocking_join());
  // Either the report got through and the attempt was gone after it, or the
  // attempt was gone before it: no answer and no admission in both cases.
  EXPECT_TRUE(g.agent.idle());
  EXPECT_FALSE(g.admitted());
  EXPECT_EQ(logs->count({"WARN", "the attempt ended"}), 1u) << logs->all();
}

TEST(RoadQuickGate, AnAdmittedAttemptIsAnsweredAtOnce) {
  Gate g;
  auto task = [](std::shared_ptr<runtime::ServiceRuntime> rt) -> Task<void> {
    auto reg = co_await rt->connections->lock();
    reg->get_mut("q-1")->quick->admitted = true;
  };
  g.h.block_on(task(g.h.rt));
  ASSERT_TRUE(g.gate("consent"));
  EXPECT_EQ(g.result(), "ok");
  EXPECT_TRUE(g.window.idle());
  EXPECT_TRUE(g.h.control_idle());
}

TEST(RoadQuickGate, GatesOfUnknownAttemptsAndOfOtherConnectionsAreIgnored) {
  auto logs = LogCapture::install();
  Gate g;
  ASSERT_TRUE(g.gate("consent", {}, "att-unknown"));
  EXPECT_EQ(logs->count({"WARN", "ignored a stale quick_gate",
                         "agent_instance_id=\"" + g.agent.agent_instance_id + "\""}),
            1u);
  g.h.insert(g.h.record("c-plain", g.entry, g.agent, "att-plain"));
  ASSERT_TRUE(g.gate("consent", {}, "att-plain"));
  EXPECT_EQ(logs->count({"WARN", "ignored quick_gate on a connection that is not quick",
                         "service_connection_id=\"c-plain\""}),
            1u);
  EXPECT_TRUE(g.agent.idle());
  EXPECT_TRUE(g.window.idle());
}

TEST(RoadQuickGate, AnyOtherAnswerWithdrawsThePrompt) {
  Gate g(Options{.hash = true});
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  // The operator's side tries a password meanwhile, and it is wrong.
  ASSERT_TRUE(g.gate("auth", "not it"));
  auto closed = frame_of(g.window);
  EXPECT_EQ(field(closed, "type"), "consent_closed");
  EXPECT_EQ(field(closed, "request_id"), request_id);
  EXPECT_EQ(g.result(), "unattended_denied");
  EXPECT_TRUE(g.h.block_on(consents(g.h.rt)).empty());
}

TEST(RoadQuickGate, APromptNobodyAnswersLapsesWithNoAnswer) {
  Gate g;
  ASSERT_TRUE(g.gate("consent"));
  const std::string request_id = g.prompt();
  g.h.block_on(g.h.rt->expire_consents());
  EXPECT_TRUE(g.agent.idle());
  g.h.clock.advance(61s);
  g.h.block_on(g.h.rt->expire_consents());
  auto closed = frame_of(g.window);
  EXPECT_EQ(field(closed, "type"), "consent_closed");
  EXPECT_EQ(field(closed, "request_id"), request_id);
  EXPECT_EQ(g.result(), "no_answer");
}

}  // namespace
}  // namespace pelm_service::runtime_testing
