// Attempt start from the backend's bundle, the backend's closes of attempts
// and connections, and the service's own closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pelm-service/tests/runtime_road_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using Strings = std::vector<std::string>;
using Control = BackendControl;

Task<void> add_retarget(std::shared_ptr<runtime::ServiceRuntime> rt, state::ConnectionRecord r) {
  auto g = co_await rt->pending_retargets->lock();
  std::string key = r.service_connection_id;
  g->emplace(std::move(key), runtime::PendingRetarget{r, r});
}

Task<std::size_t> retarget_count(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->pending_retargets->lock();
  co_return g->size();
}

Task<void> add_pending(std::shared_ptr<runtime::ServiceRuntime> rt, state::ConnectionRecord r) {
  auto g = co_await rt->connections->lock();
  std::string key = r.service_connection_id;
  (void)g->insert_pending_accept(std::move(key), std::move(r));
}

// Fills an agent's outbound queue to its capacity.
Task<void> fill_queue(std::shared_ptr<runtime::ServiceRuntime> rt, state::AgentKey key) {
  auto handle = co_await rt->agents->handle(std::move(key));
  for (std::size_t i = 0; i < state::kAgentOutboundCapacity; ++i) {
    (void)handle->outbound.try_send(state::AgentOutboundFrame(std::string("{}")));
  }
}

class Attempts : public ::testing::Test {
 public:
  void SetUp() override { logs = LogCapture::install(); }

  // A session, its live agent and a connection "c-1" without an attempt.
  void connection(RuntimeHarness& harness) {
    entry = one_session(harness);
    agent = harness.attach_agent(entry.view.os_session_generation, "rc", 4242);
    record = harness.record("c-1", entry, agent, std::nullopt);
    harness.insert(record);
  }
  runtime::Result<void> start(RuntimeHarness& harness, rest::AttemptBundle bundle) {
    return harness.block_on(
        harness.rt->start_attempt_from_bundle(std::move(bundle), harness.control_tx()));
  }
  runtime::Result<void> closed(RuntimeHarness& harness, backend::AttemptClosedEvent e,
                               bool remove) {
    return harness.block_on(harness.rt->handle_attempt_closed(std::move(e), remove));
  }

  std::shared_ptr<LogCapture> logs;
  state::SessionEntry entry;
  FakeAgent agent;
  state::ConnectionRecord record;
};

TEST_F(Attempts, BindsTheAttemptAndHandsTheAgentItsStart) {
  RuntimeHarness h;
  connection(h);
  auto bundle = bundle_for(record, "att-1", 300000);
  bundle.backend_epoch = "epoch-9";
  bundle.lease_generation = 7;
  protocol::TurnServiceWire turn;
  turn.urls = {"turn:relay.example:3478?transport=udp"};
  turn.username = "1700000000:dev";
  turn.password = pelm_base::secret::SecretString("relay-secret");
  turn.expires_at = 1700000000;
  bundle.agent_turn_service = turn;
  ASSERT_TRUE(start(h, bundle)) << logs->all();

  auto frame = frame_of(agent);
  ASSERT_EQ(field(frame, "type"), "start_attempt");
  EXPECT_EQ(field(frame, "communication_attempt_id"), "att-1");
  EXPECT_EQ(field(frame, "os_session_generation"), entry.view.os_session_generation);
  EXPECT_EQ(field(frame, "selected_codec"), "av1_custom");
  EXPECT_EQ(field(frame, "backend_epoch"), "epoch-9");
  EXPECT_EQ(number(frame, "lease_generation"), 7u);
  EXPECT_LE(*number(frame, "lease_remaining_ms"), 60000u);
  ASSERT_TRUE(has(frame, "agent_turn_service"));
  const auto& relay = *frame.if_object()->find("agent_turn_service");
  EXPECT_EQ(field(relay, "username"), "1700000000:dev");
  EXPECT_EQ(field(relay, "password"), "relay-secret");
  EXPECT_FALSE(has(frame, "quick_gate"));
  const auto* caps = frame.if_object()->find("granted_capabilities")->if_array();
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->size(), 2u);

  auto bound = h.get("c-1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->communication_attempt_id.value_or(""), "att-1");
  EXPECT_EQ(bound->backend_epoch.value_or(""), "epoch-9");
  EXPECT_EQ(bound->lease_generation, 7u);
  EXPECT_TRUE(h.control_idle());
}

TEST_F(Attempts, AQuickConnectionsAttemptCarriesTheGate) {
  RuntimeHarness h;
  entry = one_session(h);
  agent = h.attach_agent(entry.view.os_session_generation, "rc");
  record = h.record("c-1", entry, agent, std::nullopt);
  record.quick = state::QuickPeer{"op-1", "Olga", "Acme", false};
  h.insert(record);
  ASSERT_TRUE(start(h, bundle_for(record, "att-1")));
  auto frame = frame_of(agent);
  ASSERT_TRUE(has(frame, "quick_gate"));
  EXPECT_TRUE(*frame.if_object()->find("quick_gate")->if_bool());
}

TEST_F(Attempts, EachRefusalClosesTheAttemptAtTheBackendAndChangesNothing) {
  using Adjust = std::function<void(RuntimeHarness&, rest::AttemptBundle&, Attempts&)>;
  struct Row {
    std::string reason;
    Adjust adjust;
  };
  const std::vector<Row> rows = {
      {"service_connection_revoked", [](RuntimeHarness&, rest::AttemptBundle& b,
                                        Attempts&) { b.service_connection_id = "c-unknown"; }},
      {"session_logout",
       [](RuntimeHarness& h, rest::AttemptBundle&, Attempts&) {
         h.host->set_sessions({});
         h.reconcile();
       }},
      {"session_policy_changed",
       [](RuntimeHarness& h, rest::AttemptBundle&, Attempts&) {
         auto s = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
         s.capabilities = {"video", "audio"};
         h.host->set_sessions({s});
         h.reconcile();
       }},
      {"invalid_control_lease",
       [](RuntimeHarness&, rest::AttemptBundle& b, Attempts&) { b.lease_valid_for_ms = 0; }},
      {"backend_authority_mismatch",
       [](RuntimeHarness&, rest::AttemptBundle& b, Attempts&) { b.selected_codec = "h264"; }},
      {"backend_authority_mismatch",
       [](RuntimeHarness&, rest::AttemptBundle& b, Attempts&) {
         // The same grants in another order.
         b.granted_capabilities = {"input", "video"};
       }},
      {"backend_authority_mismatch", [](RuntimeHarness&, rest::AttemptBundle& b,
                                        Attempts&) { b.clipboard_policy.max_formats = 15; }},
      {"agent_disconnected", [](RuntimeHarness&, rest::AttemptBundle& b,
                                Attempts&) { b.agent_instance_id = "agent-someone-else"; }},
      {"agent_disconnected",
       [](RuntimeHarness& h, rest::AttemptBundle&, Attempts& t) {
         // A new instance took the key after the accept.
         (void)h.block_on(h.rt->remove_agent_entries(t.agent.key));
         (void)h.attach_agent(t.entry.view.os_session_generation, "rc");
       }},
  };
  for (const auto& row : rows) {
    RuntimeHarness h;
    connection(h);
    auto bundle = bundle_for(record, "att-1");
    row.adjust(h, bundle, *this);
    ASSERT_TRUE(start(h, bundle)) << row.reason;
    auto item = h.next_control();
    const auto* close = as<Control::CloseAttempt>(item);
    ASSERT_TRUE(close) << row.reason;
    EXPECT_EQ(close->service_connection_id, bundle.service_connection_id);
    EXPECT_EQ(close->communication_attempt_id, "att-1");
    EXPECT_EQ(close->reason, row.reason);
    auto after = h.get("c-1");
    ASSERT_TRUE(after) << row.reason;
    EXPECT_FALSE(after->communication_attempt_id) << row.reason;
    EXPECT_TRUE(agent.idle()) << row.reason;
    EXPECT_TRUE(h.control_idle()) << row.reason;
  }
}

TEST_F(Attempts, ASecondBundleFailsAtBindingAndTouchesNothing) {
  RuntimeHarness h;
  connection(h);
  ASSERT_TRUE(start(h, bundle_for(record, "att-1")));
  ASSERT_EQ(field(frame_of(agent), "type"), "start_attempt");
  auto second = start(h, bundle_for(record, "att-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "communication attempt identity mismatch");
  EXPECT_EQ(h.get("c-1")->communication_attempt_id.value_or(""), "att-1");
  EXPECT_TRUE(agent.idle());
  EXPECT_TRUE(h.control_idle());
}

TEST_F(Attempts, AnAgentThatDoesNotTakeTheStartWithin250MsLosesTheAttempt) {
  RuntimeHarness h;
  connection(h);
  h.block_on(fill_queue(h.rt, agent.key));
  ASSERT_TRUE(start(h, bundle_for(record, "att-1")));
  auto item = h.next_control();
  const auto* close = as<Control::CloseAttempt>(item);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->communication_attempt_id, "att-1");
  EXPECT_EQ(close->reason, "agent_ipc_closed");
  EXPECT_FALSE(h.get("c-1")->communication_attempt_id);
  EXPECT_EQ(logs->count({"WARN", "timed out queueing stop_attempt", "att-1"}), 1u) << logs->all();
  EXPECT_EQ(logs->count({"start_attempt queued for Agent"}), 0u);
}

TEST_F(Attempts, AnAgentWhoseQueueClosedLosesTheAttemptAtOnce) {
  RuntimeHarness h;
  connection(h);
  agent.outbound.reset();  // the agent's writer is gone
  const auto before = Clock::now();
  ASSERT_TRUE(start(h, bundle_for(record, "att-1")));
  EXPECT_LT(Clock::now() - before, 250ms);
  auto item = h.next_control();
  const auto* close = as<Control::CloseAttempt>(item);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->reason, "agent_ipc_closed");
  EXPECT_FALSE(h.get("c-1")->communication_attempt_id);
  EXPECT_EQ(logs->count({"WARN", "agent command channel closed before stop_attempt"}), 1u);
}

TEST_F(Attempts, AStartThatCannotBeWrittenDoesNotLeaveTheAttemptBound) {
  RuntimeHarness::Options options;
  options.parts.config = config::ServiceConfig::defaults();
  options.parts.config.backend_control_url = "ws://127.0.0.1:9";  // no path: no gateway
  RuntimeHarness h(options);
  connection(h);
  auto r = start(h, bundle_for(record, "att-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "backend URL has no path");
  auto item = h.next_control();
  const auto* close = as<Control::CloseAttempt>(item);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->reason, "agent_ipc_closed");
  EXPECT_FALSE(h.get("c-1")->communication_attempt_id);
  auto stop = frame_of(agent);
  EXPECT_EQ(field(stop, "type"), "stop_attempt");
  EXPECT_EQ(field(stop, "reason"), "agent_ipc_closed");
}

// -- the backend's closes ------------------------------------------------------------------

TEST_F(Attempts, AnAttemptCloseForAnotherAttemptLeavesTheConnectionAlone) {
  RuntimeHarness h;
  connection(h);
  h.insert(h.record("c-2", entry, agent, "att-2"));
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-2", "att-old", "agent_gone"}, false));
  EXPECT_EQ(h.get("c-2")->communication_attempt_id.value_or(""), "att-2");
  EXPECT_TRUE(agent.idle());
  EXPECT_EQ(logs->count({"INFO", "backend closed communication authority",
                         "service_connection_id=\"c-2\"", "communication_attempt_id=\"att-old\"",
                         "reason=\"agent_gone\"", "remove_connection=false"}),
            1u)
      << logs->all();
  // Unknown connections only log too.
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-9", std::nullopt, ""}, false));
  EXPECT_EQ(logs->count({"backend closed communication authority"}), 2u);
  EXPECT_TRUE(h.control_idle());
}

TEST_F(Attempts, AnAttemptCloseStopsTheBoundAttemptWithTheBackendsReason) {
  RuntimeHarness h;
  connection(h);
  h.insert(h.record("c-2", entry, agent, "att-2"));
  h.insert(h.record("c-3", entry, agent, "att-3"));
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-2", "att-2", "operator_left"}, false));
  // Without an id whatever is bound goes; an empty reason reads "backend_closed".
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-3", std::nullopt, ""}, false));
  auto first = frame_of(agent);
  EXPECT_EQ(field(first, "type"), "stop_attempt");
  EXPECT_EQ(field(first, "communication_attempt_id"), "att-2");
  EXPECT_EQ(field(first, "reason"), "operator_left");
  auto second = frame_of(agent);
  EXPECT_EQ(field(second, "communication_attempt_id"), "att-3");
  EXPECT_EQ(field(second, "reason"), "backend_closed");
  // The connections stay; only their attempts are gone.
  EXPECT_FALSE(h.get("c-2")->communication_attempt_id);
  EXPECT_FALSE(h.get("c-3")->communication_attempt_id);
  EXPECT_TRUE(h.control_idle());
}

TEST_F(Attempts, AConnectionCloseWithAStaleAttemptStillEndsTheConnection) {
  RuntimeHarness h;
  connection(h);
  h.insert(h.record("c-2", entry, agent, "att-2"));
  h.block_on(add_retarget(h.rt, h.record("c-2", entry, agent, "att-2")));
  h.block_on(add_retarget(h.rt, h.record("c-9", entry, agent, std::nullopt)));
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-2", "att-old", "closed_by_operator"}, true));
  EXPECT_FALSE(h.get("c-2"));
  EXPECT_EQ(
      logs->count({"WARN", "backend closed a service connection with a stale attempt identity",
                   "reported_attempt_id=\"att-old\"", "actual_attempt_id=\"att-2\""}),
      1u);
  auto stop = frame_of(agent);
  EXPECT_EQ(field(stop, "communication_attempt_id"), "att-2");
  EXPECT_EQ(field(stop, "reason"), "closed_by_operator");
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 1u);
  // The pending retarget of a connection the registry no longer holds goes too.
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-9", std::nullopt, ""}, true));
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 0u);
  EXPECT_TRUE(agent.idle());
}

TEST_F(Attempts, AReplacedAgentIsNotToldToStopAnotherInstancesAttempt) {
  RuntimeHarness h;
  connection(h);
  auto r = h.record("c-2", entry, agent, "att-2");
  r.agent_instance_id = "agent-before-the-restart";
  h.insert(r);
  ASSERT_TRUE(closed(h, backend::AttemptClosedEvent{"c-2", "att-2", ""}, true));
  EXPECT_FALSE(h.get("c-2"));
  EXPECT_TRUE(agent.idle());
}

// -- the service's closes -------------------------------------------------------------------

TEST_F(Attempts, CloseAttemptClearsStopsAndTellsTheBackend) {
  RuntimeHarness h;
  connection(h);
  auto r = h.record("c-2", entry, agent, "att-2");
  h.insert(r);
  auto result = h.block_on(h.rt->close_attempt(r, "att-2", "agent_closed", h.control_tx()));
  ASSERT_TRUE(result);
  EXPECT_FALSE(h.get("c-2")->communication_attempt_id);
  EXPECT_EQ(field(frame_of(agent), "reason"), "agent_closed");
  auto item = h.next_control();
  const auto* close = as<Control::CloseAttempt>(item);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->service_connection_id, "c-2");
  EXPECT_EQ(close->communication_attempt_id, "att-2");
  EXPECT_EQ(close->reason, "agent_closed");

  // A queue that does not take the item reports it after the local change.
  auto [tx, rx] = async::channel<BackendControl>(1);
  (void)tx.try_send(BackendControl{Control::Reject{"x", "y", "z"}});
  h.insert(h.record("c-3", entry, agent, "att-3"));
  auto stuck = h.block_on(h.rt->close_attempt(*h.get("c-3"), "att-3", "lease_expired", tx));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().to_string(), "timed out queueing backend control message");
  EXPECT_FALSE(h.get("c-3")->communication_attempt_id);
}

TEST_F(Attempts, RevokingEverythingClearsRetargetsEvenWithoutConnections) {
  RuntimeHarness h;
  entry = one_session(h);
  agent = h.attach_agent(entry.view.os_session_generation, "rc");
  h.block_on(add_retarget(h.rt, h.record("c-1", entry, agent, "att-1")));
  h.block_on(h.rt->revoke_all_connections("backend_transport_failed"));
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 0u);
  EXPECT_TRUE(agent.idle());

  h.insert(h.record("c-1", entry, agent, "att-1"));
  h.insert(h.record("c-2", entry, agent, "att-2"));
  h.insert(h.record("c-3", entry, agent, std::nullopt));
  h.block_on(h.rt->revoke_all_connections("backend_transport_failed"));
  Strings stopped;
  for (int i = 0; i < 2; ++i) {
    auto f = frame_of(agent);
    EXPECT_EQ(field(f, "reason"), "backend_transport_failed");
    stopped.push_back(field(f, "communication_attempt_id"));
  }
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (Strings{"att-1", "att-2"}));
  EXPECT_TRUE(agent.idle());
  EXPECT_TRUE(h.control_idle());
  EXPECT_FALSE(h.get("c-3"));
}

TEST_F(Attempts, RejectingAPendingAcceptQueuesOnlyWhenOneWasPending) {
  RuntimeHarness h;
  entry = one_session(h);
  agent = h.attach_agent(entry.view.os_session_generation, "rc");
  auto gone = h.block_on(
      h.rt->reject_pending_accept("c-1", "backend_unreachable", "no route", h.control_tx()));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(h.control_idle());

  h.block_on(add_pending(h.rt, h.record("c-1", entry, agent, std::nullopt)));
  auto removed = h.block_on(
      h.rt->reject_pending_accept("c-1", "backend_unreachable", "no route", h.control_tx()));
  ASSERT_TRUE(removed);
  ASSERT_TRUE(*removed);
  EXPECT_EQ((*removed)->service_connection_id, "c-1");
  EXPECT_FALSE(h.get("c-1"));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->code, "backend_unreachable");
  EXPECT_EQ(reject->reason, "no route");
}

}  // namespace
}  // namespace pelm_service::runtime_testing
