// Retarget of a service connection: the move committed after the backend's
// confirmation, and every way it fails or is refused, against scripted
// backend answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-service/tests/runtime_road_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using Control = BackendControl;

constexpr std::string_view kPath = "/v1/connections/c-1/attempt";

Task<void> set_rest(std::shared_ptr<runtime::ServiceRuntime> rt,
                    std::shared_ptr<const rest::BackendRest> handle) {
  auto slot = co_await rt->rest->lock();
  *slot = std::move(handle);
}

Task<std::size_t> retarget_count(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->pending_retargets->lock();
  co_return g->size();
}

Task<void> drop_retargets(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->pending_retargets->lock();
  g->clear();
}

Task<void> add_retarget(std::shared_ptr<runtime::ServiceRuntime> rt, state::ConnectionRecord r) {
  auto g = co_await rt->pending_retargets->lock();
  std::string key = r.service_connection_id;
  g->emplace(std::move(key), runtime::PendingRetarget{r, r});
}

Task<void> remove_connection(std::shared_ptr<runtime::ServiceRuntime> rt, std::string id) {
  auto g = co_await rt->connections->lock();
  (void)g->remove(id);
}

// The catalog changes underneath, without the runtime's reconciliation.
Task<void> replace_sessions(std::shared_ptr<runtime::ServiceRuntime> rt,
                            std::vector<protocol::DiscoveredSession> sessions) {
  auto c = co_await rt->sessions->lock();
  (void)c->reconcile(std::move(sessions));
}

class Retarget : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = LogCapture::install();
    s1 = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
    s2 = RuntimeHarness::session("macos:cgs:300", "macos:cgs:300:502:bob:aqua", 502);
    s2.on_console = false;
    h.host->set_sessions({s1, s2});
    h.reconcile();
    from = *h.entry("macos:cgs:257");
    to = *h.entry("macos:cgs:300");
    old_agent = h.attach_agent(from.view.os_session_generation, "rc", 4001);
    new_agent = h.attach_agent(to.view.os_session_generation, "rc", 4002);
    h.block_on(set_rest(h.rt, peer.rest));
  }

  // Connection "c-1" in the first session, with or without its attempt.
  void connection(std::optional<std::string> attempt = "att-1") {
    auto r = h.record("c-1", from, old_agent, std::move(attempt), 30s);
    r.backend_epoch = "epoch-1";
    h.insert(r);
  }
  // The record the retarget prepares in the second session.
  state::ConnectionRecord target() {
    auto r = h.record("c-1", to, new_agent, std::nullopt);
    r.granted_capabilities = {"input", "video"};
    return r;
  }
  runtime::Result<void> retarget(backend::ServiceConnectionRequested r) {
    return h.block_on(h.rt->handle_retarget_request(std::move(r), h.control_tx(), h.sessions_tx));
  }
  async::JoinHandle<runtime::Result<void>> retarget_in_background(
      backend::ServiceConnectionRequested r) {
    auto task = h.rt->handle_retarget_request(std::move(r), h.control_tx(), h.sessions_tx);
    return async::spawn(h.exec.executor(), std::move(task));
  }
  void wait_for_pending() {
    ASSERT_TRUE(RuntimeHarness::wait_until([&] { return h.block_on(retarget_count(h.rt)) == 1u; }));
  }
  void expect_reject(std::string code, std::string reason) {
    auto item = h.next_control();
    const auto* reject = as<Control::Reject>(item);
    ASSERT_TRUE(reject) << logs->all();
    EXPECT_EQ(reject->service_connection_id, "c-1");
    EXPECT_EQ(reject->code, code);
    EXPECT_EQ(reject->reason, reason);
  }
  void expect_close(std::string attempt, std::string reason) {
    auto item = h.next_control();
    const auto* close = as<Control::CloseAttempt>(item);
    ASSERT_TRUE(close) << logs->all();
    EXPECT_EQ(close->service_connection_id, "c-1");
    EXPECT_EQ(close->communication_attempt_id, attempt);
    EXPECT_EQ(close->reason, reason);
  }
  void expect_stop(const FakeAgent& agent, std::string attempt, std::string reason) {
    auto f = frame_of(agent);
    EXPECT_EQ(field(f, "type"), "stop_attempt");
    EXPECT_EQ(field(f, "communication_attempt_id"), attempt);
    EXPECT_EQ(field(f, "reason"), reason);
  }

  std::shared_ptr<LogCapture> logs;
  RuntimeHarness h;
  RestPeer peer;
  protocol::DiscoveredSession s1, s2;
  state::SessionEntry from, to;
  FakeAgent old_agent, new_agent;
};

TEST_F(Retarget, AConfirmedMoveStopsTheOldAttemptAndStartsTheNewOne) {
  connection();
  peer.script(kPath, 200, bundle_json(bundle_for(target(), "att-2")));
  // No capabilities named: the connection keeps its grants.
  auto handled = retarget(request_for(to, "c-1", {}));
  ASSERT_TRUE(handled) << handled.error().to_string() << "\n" << logs->all();

  const auto bodies = peer.bodies(kPath);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"expected_communication_attempt_id":"att-1","os_session_id":"macos:cgs:300",)"
            R"("os_session_generation":")" +
                to.view.os_session_generation + R"(","agent_instance_id":")" +
                new_agent.agent_instance_id +
                R"(","selected_codec":"av1_custom","granted_capabilities":["input","video"],)"
                R"("clipboard_policy":{"version":1,"enabled":false,"direction":"disabled",)"
                R"("formats":[],"files":false,"max_text_bytes":1048576,"max_image_bytes":8388608,)"
                R"("max_formats":16,"auto_sync":false,"initial_sync":"none"},)"
                R"("reason":"session_retarget"})");

  expect_stop(old_agent, "att-1", "session_retarget");
  auto start = frame_of(new_agent);
  EXPECT_EQ(field(start, "type"), "start_attempt");
  EXPECT_EQ(field(start, "communication_attempt_id"), "att-2");
  auto moved = h.get("c-1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->os_session_id(), "macos:cgs:300");
  EXPECT_EQ(moved->agent_instance_id, new_agent.agent_instance_id);
  EXPECT_EQ(moved->communication_attempt_id.value_or(""), "att-2");
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 0u);
  EXPECT_TRUE(h.control_idle());
  EXPECT_TRUE(old_agent.idle());
}

TEST_F(Retarget, AConnectionWithoutAnAttemptAsksWithoutAnExpectedAttempt) {
  connection(std::nullopt);
  peer.script(kPath, 200, bundle_json(bundle_for(target(), "att-2")));
  ASSERT_TRUE(retarget(request_for(to, "c-1", {"video", "input"})));
  const auto bodies = peer.bodies(kPath);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].rfind(R"({"os_session_id":"macos:cgs:300",)", 0), 0u) << bodies[0];
  EXPECT_EQ(bodies[0].find("expected_communication_attempt_id"), std::string::npos);
  EXPECT_EQ(field(frame_of(new_agent), "type"), "start_attempt");
  EXPECT_TRUE(old_agent.idle());
}

TEST_F(Retarget, ABackendRefusalClosesTheConnection) {
  connection();
  peer.script(
      kPath, 409,
      R"({"status":"attempt_mismatch","error":"expected_communication_attempt_id is not current"})");
  ASSERT_TRUE(retarget(request_for(to, "c-1")));
  EXPECT_FALSE(h.get("c-1"));
  expect_stop(old_agent, "att-1", "retarget_failed");
  expect_reject("attempt_mismatch", "expected_communication_attempt_id is not current");
  EXPECT_EQ(logs->count({"WARN", "retarget failed closed", "service_connection_id=\"c-1\"",
                         "code=\"attempt_mismatch\""}),
            1u);
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 0u);
  EXPECT_TRUE(new_agent.idle());
}

TEST_F(Retarget, AnUnreachableBackendClosesTheConnectionToo) {
  connection();
  h.block_on(
      set_rest(h.rt, std::make_shared<const rest::BackendRest>(
                         "https://127.0.0.1:1/v1", peer.rest->client(), rest::SecretString("t"))));
  ASSERT_TRUE(retarget(request_for(to, "c-1")));
  EXPECT_FALSE(h.get("c-1"));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->code, "backend_unreachable");
  expect_stop(old_agent, "att-1", "retarget_failed");
}

TEST_F(Retarget, RefusalsBeforeTheBackendIsAskedLeaveTheConnectionAsItWas) {
  // Unknown connection.
  ASSERT_TRUE(retarget(request_for(to, "c-1")));
  expect_reject("unknown_service_connection", "retarget refers to an unknown service connection");

  connection();
  const auto before = *h.get("c-1");
  // The target cannot be prepared.
  auto stale = request_for(to, "c-1");
  stale.os_session_generation = "gone";
  ASSERT_TRUE(retarget(stale));
  expect_reject("stale_session", "the exact OS session generation no longer exists");

  // Another retarget is pending: refused after its own preparation.
  h.block_on(add_retarget(h.rt, before));
  ASSERT_TRUE(retarget(request_for(to, "c-1")));
  expect_reject("retarget_in_progress", "this service connection already has a pending retarget");
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 1u);

  EXPECT_EQ(*h.get("c-1"), before);
  EXPECT_TRUE(peer.bodies(kPath).empty());
  EXPECT_TRUE(old_agent.idle());
  EXPECT_TRUE(new_agent.idle());
}

TEST_F(Retarget, AQuickConnectionIsRefusedBeforeAnyPreparation) {
  auto r = h.record("c-1", from, old_agent, "att-1");
  r.quick = state::QuickPeer{"op-1", "Olga", "Acme", true};
  h.insert(r);
  // A session without an agent: preparing it would launch one.
  auto s3 = RuntimeHarness::session("macos:cgs:400", "macos:cgs:400:503:carol:aqua", 503);
  h.host->set_sessions({s1, s2, s3});
  h.reconcile();
  auto third = *h.entry("macos:cgs:400");
  ASSERT_TRUE(retarget(request_for(third, "c-1")));
  expect_reject("service_connection_not_retargetable",
                "a quick connection cannot move to another session");
  // The request itself being quick is refused the same way.
  h.insert(h.record("c-2", from, old_agent, "att-2"));
  auto quick = request_for(third, "c-2");
  quick.quick = backend::QuickPeer{"Olga", "Acme"};
  ASSERT_TRUE(retarget(quick));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->code, "service_connection_not_retargetable");
  EXPECT_TRUE(h.host->launches().empty());
  EXPECT_TRUE(h.get("c-1"));
}

TEST_F(Retarget, WithoutABackendSessionTheRequestIsIgnored) {
  connection();
  h.block_on(set_rest(h.rt, nullptr));
  ASSERT_TRUE(retarget(request_for(to, "c-1")));
  EXPECT_EQ(logs->count({"WARN", "ignoring retarget request without an active backend registration",
                         "service_connection_id=\"c-1\""}),
            1u);
  EXPECT_TRUE(h.control_idle());
}

TEST_F(Retarget, AConfirmationOfARevokedRetargetClosesTheNewAttempt) {
  connection();
  peer.script(kPath, 200, bundle_json(bundle_for(target(), "att-2")), 600);
  auto running = retarget_in_background(request_for(to, "c-1"));
  wait_for_pending();
  h.block_on(drop_retargets(h.rt));
  auto joined = running.blocking_join();
  ASSERT_TRUE(joined && *joined);
  expect_close("att-2", "session_retarget_revoked");
  EXPECT_TRUE(h.control_idle());
  EXPECT_EQ(h.get("c-1")->communication_attempt_id.value_or(""), "att-1");
  EXPECT_TRUE(old_agent.idle());
  EXPECT_TRUE(new_agent.idle());
}

TEST_F(Retarget, AFailureOfARevokedRetargetIsOnlyLogged) {
  connection();
  peer.script(kPath, 409, R"({"status":"no_retarget_requested","error":"none pending"})", 600);
  auto running = retarget_in_background(request_for(to, "c-1"));
  wait_for_pending();
  h.block_on(drop_retargets(h.rt));
  auto joined = running.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(logs->count({"WARN", "already-revoked retarget also failed at the backend",
                         "service_connection_id=\"c-1\"", "none pending"}),
            1u)
      << logs->all();
  EXPECT_TRUE(h.control_idle());
  EXPECT_TRUE(h.get("c-1"));
}

TEST_F(Retarget, ATargetSessionLostDuringTheCallFailsClosed) {
  connection();
  peer.script(kPath, 200, bundle_json(bundle_for(target(), "att-2")), 600);
  auto running = retarget_in_background(request_for(to, "c-1"));
  wait_for_pending();
  h.block_on(replace_sessions(h.rt, {s1}));
  auto joined = running.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_FALSE(h.get("c-1"));
  expect_stop(old_agent, "att-1", "retarget_failed");
  expect_reject("session_logout", "the target OS session no longer authorizes this connection");
  expect_close("att-2", "session_logout");
  EXPECT_TRUE(new_agent.idle());
}

TEST_F(Retarget, AConnectionGoneBeforeTheCommitFailsClosed) {
  connection();
  peer.script(kPath, 200, bundle_json(bundle_for(target(), "att-2")), 600);
  auto running = retarget_in_background(request_for(to, "c-1"));
  wait_for_pending();
  h.block_on(remove_connection(h.rt, "c-1"));
  auto joined = running.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(logs->count({"WARN", "failed to commit confirmed retarget",
                         "service_connection_id=\"c-1\"", "error=unknown service connection"}),
            1u)
      << logs->all();
  // The record as it was before the move stands in for the stop.
  expect_stop(old_agent, "att-1", "retarget_failed");
  expect_reject("retarget_commit_failed", "service could not commit the confirmed retarget");
  expect_close("att-2", "retarget_commit_failed");
  EXPECT_FALSE(h.get("c-1"));
}

}  // namespace
}  // namespace pelm_service::runtime_testing
