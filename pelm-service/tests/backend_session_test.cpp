// The backend task and its sessions against the development backend over
// TLS on loopback: registration, the events socket, every event type, the
// control calls, session snapshots, reconnects, hand-over and shutdown, and
// the failures of the attach.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/backend/task.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/install/handover.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/tests/backend_test_support.hpp"
#include "pelm-service/tests/device_test_util.hpp"

namespace pelm_service::backend {
namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
using namespace std::chrono_literals;
using pelm_base::test_support::DevBackend;

std::string str(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->find(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->find(key) : nullptr;
}

// The runtime's side of the backend task: the other ends of its queues and
// watches, a device file in a temporary directory, and the dev backend.
class BackendHarness {
 public:
  explicit BackendHarness(DevBackend::Options options = {}) {
    dev = DevBackend::start(std::move(options));
    if (!dev->ca_file().empty()) pelm_base::net::test::set_extra_ca_files({dev->ca_file()});
    log = backend_test::install_capture();
    auto c = config::ServiceConfig::defaults();
    c.backend_control_url = dev->backend_control_url();
    c.allow_insecure_ws = dev->ca_file().empty();
    c.backend_connect_timeout_ms = 5000;
    config = std::make_shared<config::ServiceConfig>(c);
  }
  ~BackendHarness() {
    stop();
    pelm_base::net::test::set_extra_ca_files({});
  }

  // An unenrolled device file for the dev backend's gateway.
  void new_device() {
    auto gw = registration::normalize_gateway_url(dev->gateway_url(), config->allow_insecure_ws);
    ASSERT_TRUE(gw);
    auto made = rt.block_on(device::load_or_create(
        dir / "device.bin", *gw, pelm_base::secret::SecretString(), false, false));
    ASSERT_TRUE(made) << made.error().to_string();
    device = device::SharedDevice::create(std::move(*made), dir / "device.bin");
  }
  void with_token(std::string_view token) {
    auto guard = rt.block_on(device->lock());
    guard->set_registration_token(pelm_base::secret::SecretString(token));
  }

  void start(std::function<void(BackendInputs&)> adjust = {}) {
    auto [stx, srx] = async::watch<SessionSnapshot>(SessionSnapshot{});
    auto [ctx, crx] = async::channel<BackendControl>(kControlQueueCapacity);
    auto [etx, erx] = async::channel<BackendEvent>(kInboundQueueCapacity);
    auto [dtx, drx] = async::watch<bool>(false);
    auto [ltx, lrx] = async::watch<std::uint64_t>(0);
    loss_rx.emplace(std::move(lrx));
    sessions_tx.emplace(std::move(stx));
    control_tx.emplace(std::move(ctx));
    events_rx.emplace(std::move(erx));
    shutdown_tx.emplace(std::move(dtx));
    BackendInputs in{.config = config,
                     .device = device,
                     .sessions = std::move(srx),
                     .control = std::move(crx),
                     .events = std::move(etx),
                     .install_running = install,
                     .shutdown = std::move(drx),
                     .mode = mode::ServiceMode::Machine,
                     .rmm_available = true};
    in.collect_facts = [] {
      platform::facts::MachineFacts f;
      f.platform = "macos";
      f.os_version = "15.1";
      return f;
    };
    in.jitter = [this](std::uint64_t max) {
      std::lock_guard lock(jitter_mu);
      jitter_asked.push_back(max);
      return std::uint64_t{0};
    };
    in.loss.emplace(std::move(ltx));
    if (adjust) adjust(in);
    task = rt.spawn(run_backend(std::move(in)));
  }

  // The next event, or none within `limit`.
  std::optional<BackendEvent> next(std::chrono::milliseconds limit = 20s) {
    auto r = rt.block_on(async::timeout(limit, events_rx->recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // Skips to the event named `name`; fails the test when it does not come.
  std::optional<BackendEvent> expect(std::string_view name, std::chrono::milliseconds limit = 20s) {
    auto e = next(limit);
    EXPECT_TRUE(e) << "no " << name << "\n" << log->dump();
    if (!e) return std::nullopt;
    EXPECT_EQ(e->name(), name) << log->dump();
    return e;
  }
  // Skips Offline notices up to the event named `name`.
  std::optional<BackendEvent> expect_after_offline(std::string_view name) {
    for (;;) {
      auto e = next();
      EXPECT_TRUE(e) << "no " << name << "\n" << log->dump();
      if (!e) return std::nullopt;
      if (e->name() == "Offline" && name != "Offline") continue;
      EXPECT_EQ(e->name(), name) << log->dump();
      return e;
    }
  }
  std::vector<std::uint64_t> jitters() const {
    std::lock_guard lock(jitter_mu);
    return jitter_asked;
  }
  std::optional<std::expected<void, std::string>> finished(std::chrono::milliseconds limit = 20s) {
    auto r = rt.block_on(async::timeout(limit, task.join()));
    if (!r) return std::nullopt;
    if (!*r) return std::expected<void, std::string>(std::unexpected((*r).error().to_string()));
    return std::move(**r);
  }
  void stop() {
    if (shutdown_tx) (void)shutdown_tx->send(true);
    if (task.valid()) {
      auto r = finished(30s);
      if (!r) task.abort();
    }
  }
  json::Value state() const { return dev->control_json("GET", "/_control/state"); }
  // The service session of the dev backend that is attached now.
  json::Value attached_session() const {
    auto s = state();
    for (const auto& session : *member(s, "service_sessions")->if_array()) {
      const auto* a = member(session, "events_attached");
      if (a && a->if_bool() && *a->if_bool()) return session;
    }
    return {};
  }
  json::Value push(std::string_view type, std::string_view payload) const {
    return dev->control_json(
        "POST", "/_control/push_event",
        R"({"type":")" + std::string(type) + R"(","payload":)" + std::string(payload) + "}");
  }

  std::unique_ptr<DevBackend> dev;
  std::shared_ptr<backend_test::LogCapture> log;
  device_testing::TempDir dir;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "backend-test")};
  std::shared_ptr<config::ServiceConfig> config;
  std::shared_ptr<device::SharedDevice> device;
  std::shared_ptr<std::atomic<bool>> install = std::make_shared<std::atomic<bool>>(false);
  std::optional<async::WatchSender<SessionSnapshot>> sessions_tx;
  std::optional<ControlSender> control_tx;
  std::optional<EventReceiver> events_rx;
  std::optional<async::WatchSender<bool>> shutdown_tx;
  std::optional<async::WatchReceiver<std::uint64_t>> loss_rx;
  async::JoinHandle<std::expected<void, std::string>> task;
  mutable std::mutex jitter_mu;
  std::vector<std::uint64_t> jitter_asked;
};

TEST(BackendTask, RunsASessionEndToEnd) {
  BackendHarness h;
  h.new_device();
  h.start();

  // Registration at the gateway, then the service session, then the socket.
  h.expect("Online");
  auto registered = h.expect("Registered");
  ASSERT_TRUE(registered);
  const auto& reg = *registered->get_if<BackendEvent::Registered>();
  ASSERT_TRUE(reg.rest);
  EXPECT_FALSE(reg.service_id.empty());
  EXPECT_FALSE(reg.backend_epoch.empty());
  EXPECT_EQ(reg.rest->base(), h.dev->api_base());
  EXPECT_EQ(reg.generation, 1u);
  EXPECT_EQ(*h.loss_rx->borrow(), 0u);
  const auto view = h.device->view();
  EXPECT_TRUE(view.enrolled);
  EXPECT_EQ(view.computer_id.size(), 9u);
  EXPECT_TRUE(h.log->has({"INFO pelm_service::backend device registered", "mode=\"installed\""}));
  EXPECT_TRUE(h.log->has({"INFO pelm_service::backend machine facts", "os_version=\"15.1\""}));
  auto session = h.attached_session();
  const std::string caps = *json::write(*member(*member(session, "registration"), "capabilities"));
  EXPECT_EQ(caps,
            R"(["remote_control.vdc.v1","service.sessions.v1","service.agent_roles.v1","rmm.v1"])");

  // One event of every type, decoded in the order they were pushed.
  h.push("service_connection_requested",
         R"({"service_connection_id":"conn-1","operator_id":"op","os_session_id":"s1",
             "os_session_generation":"g1","requested_capabilities":["video","input"],
             "quick":{"operator_name":"Ann","tenant_name":"Acme"}})");
  h.push("service_connection_retarget_requested",
         R"({"service_connection_id":"conn-1","target_session_id":"s2"})");
  h.push("service_connection_lease", R"({"service_connection_id":"conn-1"})");
  h.push("communication_attempt_closed",
         R"({"service_connection_id":"conn-1","communication_attempt_id":"a-1","reason":"r"})");
  h.push("service_connection_closed", R"({"service_connection_id":"conn-1","reason":"bye"})");
  h.push("rmm_query", R"({"kind":"system_report","params":{"sections":["os"]}})");
  h.push("rmm_stream_requested", R"({"kind":"terminal"})");
  h.push("service_policy_changed", R"({"telemetry":{"enabled":true,"interval_ms":15000}})");
  h.push("service_update_available",
         R"({"version":"9.9.9","url":"https://u.example/z.dmg","sha256":"ab"})");
  h.push("device_join_requested", "{}");

  auto e1 = h.expect("ConnectionRequested");
  ASSERT_TRUE(e1);
  const auto& cr = e1->get_if<BackendEvent::ConnectionRequested>()->request;
  EXPECT_EQ(cr.service_connection_id, "conn-1");
  EXPECT_EQ(cr.requested_capabilities, (std::vector<std::string>{"video", "input"}));
  ASSERT_TRUE(cr.quick);
  EXPECT_EQ(cr.quick->tenant_name, "Acme");
  auto e2 = h.expect("RetargetRequested");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->get_if<BackendEvent::RetargetRequested>()->request.os_session_id, "s2");
  auto e3 = h.expect("ConnectionLease");
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->get_if<BackendEvent::ConnectionLease>()->lease.lease_generation, 1u);
  EXPECT_EQ(e3->get_if<BackendEvent::ConnectionLease>()->lease.backend_epoch, reg.backend_epoch);
  auto e4 = h.expect("AttemptClosed");
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->get_if<BackendEvent::AttemptClosed>()->event.communication_attempt_id.value_or(""),
            "a-1");
  auto e5 = h.expect("ConnectionClosed");
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->get_if<BackendEvent::ConnectionClosed>()->event.reason, "bye");
  auto e6 = h.expect("RmmQuery");
  ASSERT_TRUE(e6);
  EXPECT_EQ(e6->get_if<BackendEvent::RmmQuery>()->event.kind, "system_report");
  EXPECT_FALSE(e6->get_if<BackendEvent::RmmQuery>()->event.query_id.empty());
  auto e7 = h.expect("RmmStreamRequested");
  ASSERT_TRUE(e7);
  EXPECT_FALSE(e7->get_if<BackendEvent::RmmStreamRequested>()->event.ticket.empty());
  auto e8 = h.expect("PolicyChanged");
  ASSERT_TRUE(e8);
  const auto& policy = e8->get_if<BackendEvent::PolicyChanged>()->event.telemetry;
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->enabled);
  EXPECT_EQ(policy->interval_ms, 15000u);
  auto e9 = h.expect("UpdateAvailable");
  ASSERT_TRUE(e9);
  EXPECT_EQ(e9->get_if<BackendEvent::UpdateAvailable>()->offer.version, "9.9.9");
  auto e10 = h.expect("JoinRequested");
  ASSERT_TRUE(e10);
  EXPECT_EQ(e10->get_if<BackendEvent::JoinRequested>()->event.operator_name, "Dev Operator");

  // A control item becomes its call; a refused one is logged once.
  const auto before = h.dev->journal_next();
  ASSERT_TRUE(h.control_tx->try_send(
      BackendControl{BackendControl::Reject{"conn-2", "consent_denied", "no"}}));
  ASSERT_TRUE(h.control_tx->try_send(BackendControl{
      BackendControl::AgentStatus{"conn-1", "a-1", "agent-1", "running", std::nullopt}}));
  ASSERT_TRUE(
      h.log->wait_for({"WARN pelm_service::backend backend rejected an agent attempt status report",
                       "service_connection_id=\"conn-1\"", "communication_attempt_id=\"a-1\""}))
      << h.log->dump();
  auto calls = h.dev->requests(before, "&kind=http");
  ASSERT_GE(calls.if_array()->size(), 2u);
  const auto& reject = (*calls.if_array())[0];
  EXPECT_EQ(str(reject, "path"), "/v1/connections/conn-2/reject");
  EXPECT_EQ(str(reject, "body"), R"({"code":"consent_denied","reason":"no"})");
  const auto& status = (*calls.if_array())[1];
  EXPECT_EQ(str(status, "path"), "/v1/connections/conn-1/attempt/agent-status");
  EXPECT_EQ(
      str(status, "body"),
      R"({"communication_attempt_id":"a-1","agent_instance_id":"agent-1","status":"running"})");
  EXPECT_EQ(h.log->count({"backend rejected an agent attempt status report"}), 1u);
  // An attempt close: DELETE with a form-encoded query; an id that would
  // climb the path is refused before anything is sent.
  const auto before_close = h.dev->journal_next();
  ASSERT_TRUE(h.control_tx->try_send(
      BackendControl{BackendControl::CloseAttempt{"conn/1", "a 1&x=y", "agent ended"}}));
  ASSERT_TRUE(
      h.control_tx->try_send(BackendControl{BackendControl::CloseAttempt{"..", "a-2", "r"}}));
  ASSERT_TRUE(h.log->wait_for({"backend rejected a communication attempt close",
                               "service_connection_id=\"..\"", "invalid id in request path"}))
      << h.log->dump();
  auto closes = h.dev->requests(before_close, "&kind=http");
  ASSERT_EQ(closes.if_array()->size(), 1u);
  const auto& close = (*closes.if_array())[0];
  EXPECT_EQ(str(close, "method"), "DELETE");
  EXPECT_EQ(str(close, "path"), "/v1/connections/conn/1/attempt");  // as the server decodes it
  // (the journal shows the query with "+" decoded, "%26" and "%3D" kept)
  EXPECT_EQ(str(close, "query"), "expected_attempt_id=a 1%26x%3Dy&reason=agent ended");

  // A catalog change becomes a PUT of the snapshot.
  state::SessionView s;
  s.os_session_id = "macos:cgs:257";
  s.os_session_generation = "gen-1";
  s.username = "ann";
  s.protocol = "console";
  s.state = state::SessionState::available;
  s.on_console = true;
  s.capabilities = {"video", "input"};
  s.available_roles = {"rc"};
  (void)h.sessions_tx->send(SessionSnapshot{{s}, 5});
  json::Value put;
  // Polled up to the same limit as the events: a loaded machine can be slow.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    auto puts = h.dev->requests(before, "&path=/v1/service-sessions/self/sessions");
    if (!puts.if_array()->empty()) {
      put = puts.if_array()->back();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(str(put, "method"), "PUT");
  EXPECT_EQ(
      str(put, "body")
          .rfind(
              R"({"session_revision":5,"sessions":[{"os_session_id":"macos:cgs:257","os_session_generation":"gen-1",)",
              0),
      0u)
      << str(put, "body");
  EXPECT_EQ(*member(put, "response_status")->if_u64(), 200u);

  // The backend pings; the pong carries the same payload.
  h.dev->control_json("POST", "/_control/ping", R"({"payload":"are-you-there"})");
  bool ponged = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !ponged && std::chrono::steady_clock::now() < until;) {
    ponged = json::write(*member(h.attached_session(), "events_pongs"))->find("are-you-there") !=
             std::string::npos;
    if (!ponged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ponged);

  // A dropped socket: offline, the first back-off (500 ms and up to 167 ms
  // more), a new session.
  const auto asked = h.jitters().size();
  h.dev->control_json("POST", "/_control/drop_socket", "{}");
  h.expect("Offline");
  // The loss is signalled beside the queue, above the lost registration and
  // below the next one.
  EXPECT_EQ(*h.loss_rx->borrow(), 2u);
  h.expect("Online");
  auto again = h.expect("Registered");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get_if<BackendEvent::Registered>()->service_id, reg.service_id);
  EXPECT_EQ(again->get_if<BackendEvent::Registered>()->generation, 3u);
  ASSERT_EQ(h.jitters().size(), asked + 1);
  EXPECT_EQ(h.jitters().back(), 167u);

  // Closed with "device_handed_over": the hand-over notice, then the task only
  // waits for shutdown.
  h.dev->control_json("POST", "/_control/close_events",
                      R"({"code":1000,"reason":"device_handed_over"})");
  h.expect("HandedOver");
  EXPECT_TRUE(
      h.log->wait_for({"INFO pelm_service::backend the installed service took this device over"}));
  EXPECT_FALSE(h.next(300ms));
  EXPECT_FALSE(h.task.is_finished());
  (void)h.shutdown_tx->send(true);
  auto done = h.finished();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_FALSE(h.next(100ms));  // no Offline after a hand-over
  EXPECT_EQ(*h.loss_rx->borrow(), 2u);

  // No secret ever reached the log.
  auto st = h.state();
  for (const auto& sess : *member(st, "service_sessions")->if_array()) {
    EXPECT_FALSE(h.log->contains(str(sess, "control_token")));
  }
  for (const auto& e : *member(st, "enrollments")->if_array()) {
    EXPECT_FALSE(h.log->contains(str(e, "enrollment_credential")));
  }
}

TEST(BackendTask, ShutdownClosesTheSocketWithACloseFrame) {
  BackendHarness h;
  h.new_device();
  h.start();
  h.expect("Online");
  h.expect("Registered");
  (void)h.shutdown_tx->send(true);
  auto done = h.finished();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_FALSE(h.next(100ms));  // stopping sends no Offline
  auto sessions = *member(h.state(), "service_sessions")->if_array();
  ASSERT_EQ(sessions.size(), 1u);
  const auto* closed = member(sessions[0], "events_closed");
  ASSERT_TRUE(closed && closed->is_object()) << *json::write(sessions[0]);
  EXPECT_EQ(str(*closed, "by"), "peer");
}

TEST(BackendTask, AClosedControlQueueEndsTheTaskWithoutACloseFrame) {
  BackendHarness h;
  h.new_device();
  h.start();
  h.expect("Online");
  h.expect("Registered");
  h.control_tx.reset();
  auto done = h.finished();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST(BackendTask, RefusedCredentialsAreForgottenAndRegisteredAgain) {
  BackendHarness h;
  h.new_device();
  h.start();
  h.expect("Online");
  h.expect("Registered");
  auto first = h.rt.block_on(h.device->lock());
  const std::string enrollment = first->machine_enrollment_id;
  const std::string swid = first->swid;
  first.unlock();

  // Revoked: the software identity stays.
  h.dev->control_json(
      "POST", "/_control/refuse_enrollment",
      R"({"machine_enrollment_id":")" + enrollment + R"(","code":"enrollment_revoked"})");
  // The session ends, the next registration is refused and forgotten, the
  // one after registers anew.
  h.expect("Offline");
  h.expect_after_offline("Online");
  h.expect("Registered");
  EXPECT_TRUE(
      h.log->has({"ERROR pelm_service::backend backend refused the device credential; registering "
                  "again as a device of no tenant",
                  "code=\"enrollment_revoked\""}))
      << h.log->dump();
  auto second = h.rt.block_on(h.device->lock());
  EXPECT_NE(second->machine_enrollment_id, enrollment);
  EXPECT_EQ(second->swid, swid);
  const std::string enrollment2 = second->machine_enrollment_id;
  second.unlock();

  // An invalid credential: a new software identity.
  h.dev->control_json("POST", "/_control/refuse_enrollment",
                      R"({"machine_enrollment_id":")" + enrollment2 +
                          R"(","code":"enrollment_credential_invalid"})");
  h.expect("Offline");
  h.expect_after_offline("Online");
  h.expect("Registered");
  auto third = h.rt.block_on(h.device->lock());
  EXPECT_NE(third->swid, swid);
  EXPECT_NE(third->machine_enrollment_id, enrollment2);
}

TEST(BackendTask, AnInvalidCredentialDuringAnInstallationIsAHandOver) {
  BackendHarness h;
  h.new_device();
  h.start();
  h.expect("Online");
  h.expect("Registered");
  auto guard = h.rt.block_on(h.device->lock());
  const std::string enrollment = guard->machine_enrollment_id;
  guard.unlock();
  h.install->store(true);
  h.dev->control_json("POST", "/_control/refuse_enrollment",
                      R"({"machine_enrollment_id":")" + enrollment +
                          R"(","code":"enrollment_credential_invalid"})");
  h.expect("Offline");  // the session that the backend ended
  h.expect("HandedOver");
  EXPECT_FALSE(h.log->has({"backend refused the device credential"}));
  auto kept = h.rt.block_on(h.device->lock());
  EXPECT_EQ(kept->machine_enrollment_id, enrollment);
}

TEST(BackendTask, TokenRegistrationAndItsFallbacks) {
  {
    // An accepted token gives the tenant.
    BackendHarness h({.extra_args = {"--registration-token", "good-token=tenant-9"}});
    h.new_device();
    h.with_token("good-token");
    h.start();
    h.expect("Online");
    h.expect("Registered");
    EXPECT_EQ(h.device->view().tenant_id, "tenant-9");
  }
  {
    // A refused token: warned with the backend's code, wiped, and the same
    // pass registers a device of no tenant.
    BackendHarness h;
    h.new_device();
    h.with_token("unknown-token");
    h.start();
    h.expect("Online");
    h.expect("Registered");
    EXPECT_TRUE(
        h.log->has({"WARN pelm_service::registration registration token refused; registering as a "
                    "device of no tenant",
                    "code=\"registration_token_invalid\""}))
        << h.log->dump();
    EXPECT_EQ(h.device->view().tenant_id, "");
    EXPECT_FALSE(h.log->contains("unknown-token"));
    auto g = h.rt.block_on(h.device->lock());
    EXPECT_TRUE(g->registration_token.empty());
  }
  {
    // A 5xx answer keeps the token and ends the pass; the next pass uses it.
    BackendHarness h({.extra_args = {"--registration-token", "tok=t-5"}});
    h.new_device();
    h.with_token("tok");
    h.dev->control_json("POST", "/_control/script",
                        R"({"path":"/v1/agent-registrations/token","status":503,
                            "json":{"status":"busy","error":"later"}})");
    h.start();
    h.expect("Offline");
    EXPECT_TRUE(h.log->has({"WARN pelm_service::backend backend control connection failed"}));
    h.expect("Online");
    h.expect("Registered");
    EXPECT_EQ(h.device->view().tenant_id, "t-5");
  }
}

TEST(BackendTask, AnAlreadyRegisteredMachineGetsOneMoreTryWithANewIdentity) {
  BackendHarness h;
  h.new_device();
  auto g = h.rt.block_on(h.device->lock());
  const std::string swid = g->swid;
  const std::string hwid = g->hwid;
  g.unlock();
  // Another installation already holds this software identity.
  h.dev->control_json("POST", "/_control/enroll",
                      R"({"swid":")" + swid + R"(","hwid":"test:other"})");
  h.start();
  h.expect("Online");
  h.expect("Registered");
  auto after = h.rt.block_on(h.device->lock());
  EXPECT_NE(after->swid, swid);
  after.unlock();
  EXPECT_EQ(h.dev->requests(0, "&path=/v1/devices").if_array()->size(), 2u);
}

TEST(BackendTask, MachineModeRedeemsAPendingHandOverFirst) {
  BackendHarness h;
  h.new_device();
  // A portable instance's enrolment and its hand-over token.
  auto portable =
      h.dev->control_json("POST", "/_control/enroll", R"({"mode":"portable","tenant_id":"t-7"})");
  auto gateway = registration::RegistrationClient::create(h.dev->gateway_url(), false, 5s);
  ASSERT_TRUE(gateway);
  json::String body(R"({"protocol_version":1,"machine_enrollment_id":")" +
                    str(portable, "machine_enrollment_id") + R"("})");
  auto issued = h.rt.block_on(
      gateway->post("/devices/self/handover", body, str(portable, "enrollment_credential")));
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200u) << std::string_view(issued->body);
  auto token = json::parse(issued->body);
  const auto file = install::handover::handover_path(h.dir / "device.bin");
  install::handover::Handover handover{
      .token = SecretString(str(*token, "handover_token")),
      .gateway_url = *registration::normalize_gateway_url(h.dev->gateway_url(), false)};
  ASSERT_TRUE(h.rt.block_on(install::handover::write_handover(file, std::move(handover))));

  h.start();
  h.expect("Online");
  h.expect("Registered");
  auto g = h.rt.block_on(h.device->lock());
  EXPECT_EQ(g->machine_enrollment_id, str(portable, "machine_enrollment_id"));
  EXPECT_EQ(g->swid, str(portable, "swid"));
  EXPECT_EQ(g->tenant_id, "t-7");
  g.unlock();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(h.dev->requests(0, "&path=/v1/devices").if_array()->empty());
}

// A TCP relay in front of the dev backend that can stop forwarding while
// keeping both links open: a path that freezes without a FIN or a reset.
class FreezingRelay {
 public:
  explicit FreezingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FreezingRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void freeze(bool on) { frozen_ = on; }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || stop_) {
        if (client >= 0) ::close(client);
        return;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }
  // Copies both ways until either side ends; while frozen nothing moves.
  void pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? a : b, to = i == 0 ? b : a;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          ended = true;
          break;
        }
        for (ssize_t off = 0; off < n && !ended;) {
          const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) ended = true;
          off += w;
        }
      }
      if (ended) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

// The events link freezes: pings go unanswered, the session is lost and the
// task reconnects with its back-off once the path thaws.
TEST(BackendTask, AFrozenEventsLinkIsLostAndReconnects) {
  BackendHarness h;
  FreezingRelay relay(h.dev->port());
  h.config->backend_control_url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v1/ws";
  h.config->backend_connect_timeout_ms = 2000;
  test::set_events_idle_limit(800ms);
  struct Restore {
    ~Restore() { test::set_events_idle_limit(60s); }
  } restore;
  h.new_device();
  h.start();
  h.expect("Online");
  h.expect("Registered");
  // Idle but alive: the backend answers the pings, nothing is lost.
  EXPECT_FALSE(h.next(2s));
  const auto frozen_at = std::chrono::steady_clock::now();
  relay.freeze(true);
  h.expect("Offline", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 5s);
  EXPECT_TRUE(h.log->has({"WARN pelm_service::backend backend control connection failed",
                          "the WebSocket link went silent"}))
      << h.log->dump();
  EXPECT_EQ(*h.loss_rx->borrow(), 2u);
  relay.freeze(false);
  h.expect_after_offline("Online");
  h.stop();
}

TEST(RecordRegistration, CopiesTheBackendsIdentityOnlyWhenItFits) {
  BackendHarness h;
  h.new_device();
  {
    auto g = h.rt.block_on(h.device->lock());
    g->machine_enrollment_id = "11111111-2222-4333-8444-555555555555";
    g->machine_credential = SecretString("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    g->computer_id = "123456789";
    g->tenant_id = "t-1";
    g->tenant_name = "Acme";
    ASSERT_TRUE(h.rt.block_on(h.device->commit(g)));
  }
  const std::string id = "11111111-2222-4333-8444-555555555555";
  auto record = [&](std::string_view enrollment, std::string computer,
                    std::optional<std::string> tenant) {
    rest::ServiceRegistration r;
    r.computer_id = std::move(computer);
    r.tenant_id = std::move(tenant);
    auto task = record_registration(*h.device, enrollment, r);
    h.rt.block_on(std::move(task));
    return h.device->view();
  };
  // No Computer ID, or another enrolment: untouched.
  EXPECT_EQ(record(id, "", "t-2").tenant_id, "t-1");
  EXPECT_EQ(record("99999999-2222-4333-8444-555555555555", "987654321", "t-2").computer_id,
            "123456789");
  // A new Computer ID alone keeps the tenant name.
  auto v1 = record(id, "987654321", "t-1");
  EXPECT_EQ(v1.computer_id, "987654321");
  EXPECT_EQ(v1.tenant_name, "Acme");
  // No tenant (null) is not a move: the stored tenant stays.
  auto v2 = record(id, "987654321", std::nullopt);
  EXPECT_EQ(v2.tenant_id, "t-1");
  EXPECT_EQ(v2.tenant_name, "Acme");
  // A new tenant empties the name.
  auto v2b = record(id, "987654321", "t-2");
  EXPECT_EQ(v2b.tenant_id, "t-2");
  EXPECT_EQ(v2b.tenant_name, "");
  // A value the record cannot hold never reaches it, so later stores work.
  h.log->clear();
  auto v3 = record(id, "12345678", "t-3");
  EXPECT_EQ(v3.computer_id, "987654321");
  EXPECT_EQ(v3.tenant_id, "t-2");
  EXPECT_TRUE(h.log->has({"WARN pelm_service::backend failed to record the registered device state",
                          "computer_id is malformed"}))
      << h.log->dump();
  auto v4 = record(id, "111222333", std::string(129, 't'));
  EXPECT_EQ(v4.computer_id, "987654321");
  // A failed store puts the previous values back.
  device::testing::fail_next(device::testing::FailPoint::rename);
  auto v5 = record(id, "555666777", "t-5");
  EXPECT_EQ(v5.computer_id, "987654321");
  auto g = h.rt.block_on(h.device->lock());
  EXPECT_EQ(g->computer_id, "987654321");
  EXPECT_EQ(g->tenant_id, "t-2");
  g.unlock();
  EXPECT_EQ(record(id, "555666777", "t-5").tenant_id, "t-5");
}

// The unattended password is cleared only when the device moves to another
// named tenant, and then it is logged and the device state says so; an
// answer without a tenant in between changes nothing, on disk either.
TEST(RecordRegistration, OnlyAMoveToAnotherTenantClearsTheUnattendedPassword) {
  BackendHarness h;
  h.new_device();
  const std::string id = "11111111-2222-4333-8444-555555555555";
  {
    auto g = h.rt.block_on(h.device->lock());
    g->machine_enrollment_id = id;
    g->machine_credential = SecretString("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    g->computer_id = "123456789";
    g->tenant_id = "t-1";
    g->set_unattended_hash(SecretString("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"));
    ASSERT_TRUE(h.rt.block_on(h.device->commit(g)));
  }
  auto changes = h.device->subscribe();
  auto record = [&](std::optional<std::string> tenant) {
    rest::ServiceRegistration r;
    r.computer_id = "123456789";
    r.tenant_id = std::move(tenant);
    h.rt.block_on(record_registration(*h.device, id, r));
    return h.device->view();
  };
  auto stored_hash = [&] {
    auto loaded = device::load_existing_blocking(h.device->path());
    return loaded ? std::string(loaded->unattended_hash.expose()) : loaded.error().to_string();
  };
  for (std::optional<std::string> transient :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto v = record(transient);
    EXPECT_TRUE(v.unattended_enabled);
    EXPECT_EQ(v.tenant_id, "t-1");
    EXPECT_TRUE(record("t-1").unattended_enabled);
  }
  EXPECT_FALSE(stored_hash().empty());
  EXPECT_FALSE(h.log->has({"unattended access password cleared"}));

  (void)changes.borrow_and_update();
  auto moved = record("t-2");
  EXPECT_FALSE(moved.unattended_enabled);
  EXPECT_EQ(moved.tenant_id, "t-2");
  EXPECT_EQ(stored_hash(), "");
  EXPECT_TRUE(changes.has_changed().value_or(false));
  EXPECT_FALSE(changes.borrow()->unattended_enabled);
  EXPECT_TRUE(h.log->has({"WARN pelm_service::backend",
                          "unattended access password cleared: the device moved to another tenant",
                          "previous_tenant_id=\"t-1\"", "tenant_id=\"t-2\""}))
      << h.log->dump();
}

TEST(BackendTask, BackOffDoublesToThirtySecondsPlusAThird) {
  std::vector<std::uint64_t> waits;
  std::chrono::milliseconds b{500};
  for (int i = 0; i < 9; ++i) {
    waits.push_back(static_cast<std::uint64_t>(b.count()));
    b = next_backoff(b);
  }
  EXPECT_EQ(waits,
            (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(max_jitter_ms(500), 167u);
  EXPECT_EQ(max_jitter_ms(30000), 10001u);
  EXPECT_EQ(capabilities(false).size(), 3u);
}

TEST(BackendTask, FailedPassesAreReportedAndTheShutdownEndsTheWait) {
  BackendHarness h;
  h.new_device();
  // The gateway refuses every device registration.
  h.dev->control_json("POST", "/_control/script",
                      R"({"path":"/v1/devices","status":400,"times":100,
                          "json":{"status":"invalid_request","error":"no"}})");
  h.start();
  h.expect("Offline");
  h.expect("Offline");
  EXPECT_GE(h.log->count({"WARN pelm_service::backend backend control connection failed",
                          "registration backend rejected the request (invalid_request): no"}),
            2u)
      << h.log->dump();
  // Without a session in between the back-off grows: 500 ms, then 1 s.
  for (int i = 0; i < 500 && h.jitters().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto asked = h.jitters();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], 167u);
  EXPECT_EQ(asked[1], 334u);
  (void)h.shutdown_tx->send(true);
  auto done = h.finished(5s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

// -- the attach -------------------------------------------------------------------------

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.emplace();
    h_->new_device();
  }
  // Runs one session with the backend's next attach answer replaced.
  std::expected<SessionEnd, SessionError> session_with(std::string action,
                                                       std::uint64_t timeout_ms = 5000) {
    auto& h = *h_;
    h.config->backend_connect_timeout_ms = timeout_ms;
    h.dev->control_json("POST", "/_control/script",
                        R"({"ws":"events","path":"/v1/ws/events","action":)" + action + "}");
    auto enrolled = h.dev->control_json("POST", "/_control/enroll", "{}");
    auto rest = rest::RestClient::create(*h.config);
    EXPECT_TRUE(rest);
    auto [stx, srx] = async::watch<SessionSnapshot>(SessionSnapshot{});
    auto [ctx, crx] = async::channel<BackendControl>(kControlQueueCapacity);
    auto [etx, erx] = async::channel<BackendEvent>(kInboundQueueCapacity);
    auto [dtx, drx] = async::watch<bool>(false);
    const std::vector<std::string> caps = capabilities(false);
    const platform::facts::MachineFacts facts;
    const std::optional<rest::UpdateResult> update;
    async::SelectRng rng;
    SessionContext sc{.config = h.config.get(),
                      .device = h.device.get(),
                      .rest = &*rest,
                      .capabilities = &caps,
                      .facts = &facts,
                      .update_result = &update,
                      .sessions = &srx,
                      .control = &crx,
                      .events = &etx,
                      .shutdown = &drx,
                      .rng = &rng};
    auto r = h.rt.block_on(connect_once(sc, str(enrolled, "machine_enrollment_id"),
                                        SecretString(str(enrolled, "enrollment_credential"))));
    queued_ = erx.size();
    return r;
  }
  std::optional<BackendHarness> h_;
  std::size_t queued_ = 0;
};

TEST_F(AttachTest, EveryWayAnAttachFailsEndsTheSessionWithItsText) {
  struct Case {
    std::string action;
    std::string error;
  };
  const Case cases[] = {
      {R"({"text":"{\"type\":\"events_attach_result\",\"status\":\"unauthorized\"}"})",
       "backend refused the events attach: events_attach_result unauthorized"},
      {R"({"text":"{\"type\":\"events_attach_result\"}"})",
       "backend refused the events attach: events_attach_result "},
      {R"({"text":"{\"type\":\"hello\",\"status\":\"ok\"}"})",
       "backend refused the events attach: hello ok"},
      {R"({"text":"{\"status\":\"ok\"}"})", "missing field `type`"},
      {R"({"text":"not json"})", "expected"},
      {R"({"text":"{\"type\":\"events_attach_result\",\"status\":\"ok\"} junk"})",
       "trailing characters at line 1 column "},
      {R"({"binary_base64":"AAE="})", "backend sent binary before the attach result"},
      {R"({"close":{"code":4001,"reason":"go away"}})",
       "backend closed the events socket during attach: code 4001, reason \"go away\""},
      {R"({"drop":true})", ""},
  };
  for (const auto& c : cases) {
    auto r = session_with(c.action);
    ASSERT_FALSE(r) << c.action;
    if (!c.error.empty()) {
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
          << c.action << ": " << r.error().to_string();
    }
    EXPECT_EQ(queued_, 0u);  // nothing announced
  }
  // An answer that is not an attach result is named beside the reader's
  // text, once for each.
  EXPECT_EQ(h_->log->count({"WARN pelm_service::backend the backend's answer to the events attach "
                            "is not an attach result",
                            "error=trailing characters at line 1 column ", "bytes=50"}),
            1u)
      << h_->log->dump();
  EXPECT_EQ(h_->log->count({"the backend's answer to the events attach is not an attach result"}),
            3u)
      << h_->log->dump();
}

TEST_F(AttachTest, PingsAreAnsweredButDoNotMoveTheDeadline) {
  // A ping at once, then the result after the time limit.
  auto late = session_with(
      R"({"ping_first":"p","delay_ms":1500,"text":"{\"type\":\"events_attach_result\",\"status\":\"ok\"}"})",
      1000);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "deadline has elapsed");
  // A silent backend.
  auto silent = session_with("{}", 1000);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "deadline has elapsed");
}

TEST(EventsUrl, ReplacesTheFinalWs) {
  auto c = config::ServiceConfig::defaults();
  c.backend_control_url = "wss://b.example:8443/v1/ws";
  EXPECT_EQ(*events_url(c), "wss://b.example:8443/v1/ws/events");
  c.backend_control_url = "ws://b.example/v1/wss";
  EXPECT_EQ(events_url(c).error(), "backend_control_url must end with /v1/ws");
  EXPECT_EQ(std::string_view(attach_message("t\"k")),
            R"({"type":"events_attach","protocol_version":1,"token":"t\"k"})");
}

}  // namespace
}  // namespace pelm_service::backend
