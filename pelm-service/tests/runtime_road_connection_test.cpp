// Backend event handling: the connection request's road against a backend
// whose answers the development backend plays, the link notices, the epoch
// check, lease renewals, update offers and join requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-service/src/telemetry/supervisor.hpp"
#include "pelm-service/src/update/updater.hpp"
#include "pelm-service/tests/runtime_road_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using Strings = std::vector<std::string>;
using Control = BackendControl;

constexpr std::string_view kDefaultPolicyJson =
    R"("clipboard_policy":{"version":1,"enabled":false,"direction":"disabled","formats":[],)"
    R"("files":false,"max_text_bytes":1048576,"max_image_bytes":8388608,"max_formats":16,)"
    R"("auto_sync":false,"initial_sync":"none"})";

Task<void> set_rest(std::shared_ptr<runtime::ServiceRuntime> rt,
                    std::shared_ptr<const rest::BackendRest> handle) {
  auto slot = co_await rt->rest->lock();
  *slot = std::move(handle);
}

Task<void> add_pending(std::shared_ptr<runtime::ServiceRuntime> rt, state::ConnectionRecord r) {
  auto g = co_await rt->connections->lock();
  std::string key = r.service_connection_id;
  (void)g->insert_pending_accept(std::move(key), std::move(r));
}

Task<void> add_retarget(std::shared_ptr<runtime::ServiceRuntime> rt, state::ConnectionRecord r) {
  auto g = co_await rt->pending_retargets->lock();
  std::string key = r.service_connection_id;
  g->emplace(std::move(key), runtime::PendingRetarget{r, r});
}

Task<std::size_t> retarget_count(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->pending_retargets->lock();
  co_return g->size();
}

Task<std::optional<gate::PendingJoin>> pending_join(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->gates->lock();
  co_return g->pending_join();
}

Task<void> show_join_in(std::shared_ptr<runtime::ServiceRuntime> rt, std::string window) {
  auto g = co_await rt->gates->lock();
  g->pending_join()->window_agent_instance_id = std::move(window);
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = LogCapture::install();
    entry = one_session(h);
    agent = h.attach_agent(entry.view.os_session_generation, "rc", 4242,
                           {"video", "input", "clipboard", "quick_gate.v1"});
  }

  runtime::Result<void> request(backend::ServiceConnectionRequested r,
                                std::shared_ptr<const rest::BackendRest> handle) {
    return h.block_on(h.rt->handle_connection_request(std::move(handle), std::move(r),
                                                      h.control_tx(), h.sessions_tx));
  }
  runtime::Result<void> event(BackendEvent e) {
    return h.block_on(h.rt->handle_backend_event(std::move(e), h.control_tx(), h.sessions_tx));
  }
  // The record the service will accept for a request of "video" and "input".
  state::ConnectionRecord expected(const std::string& id) {
    auto r = h.record(id, entry, agent, std::nullopt);
    r.granted_capabilities = {"input", "video"};
    return r;
  }
  std::string accept_path(const std::string& id) { return "/v1/connections/" + id + "/accept"; }

  std::shared_ptr<LogCapture> logs;
  RuntimeHarness h;
  RestPeer peer;
  state::SessionEntry entry;
  FakeAgent agent;
};

TEST_F(Road, AcceptsWithItsBodyThenBindsAndStartsTheAttempt) {
  auto bundle = bundle_for(expected("c-1"), "att-1", 300000);
  peer.script(accept_path("c-1"), 200, bundle_json(bundle));

  auto handled = request(request_for(entry, "c-1"), peer.rest);
  ASSERT_TRUE(handled) << handled.error().to_string() << "\n" << logs->all();

  const auto bodies = peer.bodies(accept_path("c-1"));
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"os_session_id":"macos:cgs:257","os_session_generation":")" +
                entry.view.os_session_generation + R"(","agent_instance_id":")" +
                agent.agent_instance_id +
                R"(","selected_codec":"av1_custom","granted_capabilities":["input","video"],)" +
                std::string(kDefaultPolicyJson) + "}");

  auto start = frame_of(agent);
  ASSERT_EQ(field(start, "type"), "start_attempt") << logs->all();
  EXPECT_EQ(number(start, "protocol_version"), 3u);
  EXPECT_EQ(field(start, "gateway_url"), "ws://127.0.0.1:9");
  EXPECT_EQ(field(start, "service_connection_id"), "c-1");
  EXPECT_EQ(field(start, "communication_attempt_id"), "att-1");
  EXPECT_EQ(field(start, "communication_channel_id"), "chan-att-1");
  EXPECT_EQ(field(start, "agent_instance_id"), agent.agent_instance_id);
  EXPECT_EQ(field(start, "agent_attach_ticket"), "ticket-att-1");
  EXPECT_EQ(field(start, "input_authority_id"), "");
  EXPECT_EQ(field(start, "backend_epoch"), "epoch-1");
  // The backend's 300 s are cut to the configuration's 60 s.
  const auto remaining = number(start, "lease_remaining_ms");
  ASSERT_TRUE(remaining);
  EXPECT_LE(*remaining, 60000u);
  EXPECT_GT(*remaining, 50000u);
  EXPECT_FALSE(has(start, "quick_gate"));
  EXPECT_FALSE(has(start, "agent_turn_service"));

  auto record = h.get("c-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->communication_attempt_id.value_or(""), "att-1");
  EXPECT_EQ(record->communication_channel_id.value_or(""), "chan-att-1");
  ASSERT_TRUE(record->lease_deadline);
  EXPECT_LE(*record->lease_deadline, h.clock.now() + 60s);
  EXPECT_GT(*record->lease_deadline, h.clock.now() + 50s);
  EXPECT_FALSE(record->quick);
  EXPECT_TRUE(h.control_idle());

  for (auto text : {"service connection accept submitted", "service connection accept confirmed",
                    "communication attempt created", "start_attempt queued for Agent"}) {
    EXPECT_EQ(logs->count({"INFO", text, "service_connection_id=\"c-1\""}), 1u) << text;
  }
  EXPECT_EQ(logs->count({"service connection accept submitted", "role=\"rc\""}), 1u);
}

TEST_F(Road, AQuickConnectionKeepsItsPeerAndItsAttemptIsGated) {
  auto e = expected("q-1");
  auto bundle = bundle_for(e, "att-q", 30000);
  peer.script(accept_path("q-1"), 200, bundle_json(bundle));
  ASSERT_TRUE(request(quick_request("q-1", "op-7"), peer.rest));

  auto start = frame_of(agent);
  ASSERT_EQ(field(start, "type"), "start_attempt") << logs->all();
  ASSERT_TRUE(has(start, "quick_gate"));
  EXPECT_EQ(*start.if_object()->find("quick_gate")->if_bool(), true);
  auto record = h.get("q-1");
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->quick);
  EXPECT_EQ(*record->quick, (state::QuickPeer{"op-7", "Olga Operator", "Acme Support", false}));
}

TEST_F(Road, AnUnreachableBackendRejectsTheConnection) {
  auto closed = std::make_shared<const rest::BackendRest>(
      "https://127.0.0.1:1/v1", peer.rest->client(), rest::SecretString("t"));
  ASSERT_TRUE(request(request_for(entry, "c-1"), closed));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->service_connection_id, "c-1");
  EXPECT_EQ(reject->code, "backend_unreachable");
  EXPECT_FALSE(reject->reason.empty());
  EXPECT_EQ(reject->reason.find("127.0.0.1"), std::string::npos) << reject->reason;
  EXPECT_FALSE(h.get("c-1"));
  EXPECT_EQ(logs->count({"WARN", "backend rejected service connection accept",
                         "error_code=\"backend_unreachable\"", agent.agent_instance_id}),
            1u)
      << logs->all();
  // The ensured agent stays for later requests.
  EXPECT_TRUE(h.block_on(h.rt->agent_handle(agent.key)));
  EXPECT_TRUE(agent.idle());
}

TEST_F(Road, TheBackendsOwnRefusalCodeIsPassedOn) {
  peer.script(
      accept_path("c-1"), 409,
      R"({"status":"connection_not_pending","error":"the service connection is rejected"})");
  ASSERT_TRUE(request(request_for(entry, "c-1"), peer.rest));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->code, "connection_not_pending");
  EXPECT_EQ(reject->reason, "the service connection is rejected");
  EXPECT_FALSE(h.get("c-1"));
}

TEST_F(Road, AnAnswerForAnotherConnectionIsRejectedAndItsAttemptClosed) {
  auto other = expected("c-other");
  peer.script(accept_path("c-1"), 200, bundle_json(bundle_for(other, "att-x")));
  ASSERT_TRUE(request(request_for(entry, "c-1"), peer.rest));

  auto first = h.next_control();
  const auto* reject = as<Control::Reject>(first);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->service_connection_id, "c-1");
  EXPECT_EQ(reject->code, "accept_response_mismatch");
  EXPECT_EQ(reject->reason, "backend confirmed a different service connection");
  auto second = h.next_control();
  const auto* close = as<Control::CloseAttempt>(second);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->service_connection_id, "c-other");
  EXPECT_EQ(close->communication_attempt_id, "att-x");
  EXPECT_EQ(close->reason, "accept_response_mismatch");
  EXPECT_FALSE(h.get("c-1"));
  EXPECT_FALSE(h.get("c-other"));
  EXPECT_TRUE(agent.idle());
  EXPECT_EQ(
      logs->count({"WARN", "rejected mismatched service connection accept response",
                   "service_connection_id=\"c-1\"", "received_service_connection_id=\"c-other\""}),
      1u);
}

TEST_F(Road, AnAnswerAfterTheAcceptWasRevokedClosesTheNewAttempt) {
  peer.script(accept_path("c-1"), 200, bundle_json(bundle_for(expected("c-1"), "att-1")), 600);
  auto task = h.rt->handle_connection_request(peer.rest, request_for(entry, "c-1"), h.control_tx(),
                                              h.sessions_tx);
  auto running = async::spawn(h.exec.executor(), std::move(task));
  ASSERT_TRUE(RuntimeHarness::wait_until(
      [&] { return logs->count({"service connection accept submitted"}) == 1; }));
  h.block_on(h.rt->revoke_all_connections("backend_disconnected"));
  auto joined = running.blocking_join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().to_string();

  auto item = h.next_control();
  const auto* close = as<Control::CloseAttempt>(item);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->service_connection_id, "c-1");
  EXPECT_EQ(close->communication_attempt_id, "att-1");
  EXPECT_EQ(close->reason, "service_connection_revoked");
  EXPECT_TRUE(h.control_idle());
  EXPECT_TRUE(agent.idle());
  EXPECT_FALSE(h.get("c-1"));
}

TEST_F(Road, ASecondRequestForAKnownConnectionIsADuplicate) {
  // Established.
  h.insert(expected("c-1"));
  ASSERT_TRUE(request(request_for(entry, "c-1"), peer.rest));
  // Still a pending accept.
  h.block_on(add_pending(h.rt, expected("c-2")));
  ASSERT_TRUE(request(request_for(entry, "c-2"), peer.rest));
  for (const std::string id : {"c-1", "c-2"}) {
    auto item = h.next_control();
    const auto* reject = as<Control::Reject>(item);
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->service_connection_id, id);
    EXPECT_EQ(reject->code, "duplicate_service_connection");
    EXPECT_EQ(reject->reason, "this service connection is already registered");
  }
  EXPECT_TRUE(peer.bodies(accept_path("c-1")).empty());
  EXPECT_TRUE(peer.bodies(accept_path("c-2")).empty());
  EXPECT_EQ(
      logs->count({"WARN", "service connection rejected", "code=\"duplicate_service_connection\""}),
      2u);
}

TEST_F(Road, ARefusedRequestIsRejectedWithItsCodeAndMessage) {
  auto r = request_for(entry, "c-1");
  r.preferred_codec = "AV1";
  ASSERT_TRUE(request(r, peer.rest));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->code, "unsupported_codec");
  EXPECT_EQ(reject->reason, "the requested codec is not supported");
  EXPECT_EQ(logs->count({"WARN", "service connection rejected", "service_connection_id=\"c-1\"",
                         "code=\"unsupported_codec\""}),
            1u);
  EXPECT_FALSE(h.get("c-1"));
}

TEST_F(Road, WithoutABackendSessionARequestIsIgnored) {
  ASSERT_TRUE(event(BackendEvent{BackendEvent::ConnectionRequested{request_for(entry, "c-1")}}));
  EXPECT_EQ(logs->count({"WARN",
                         "ignoring connection request without an active backend "
                         "registration",
                         "service_connection_id=\"c-1\""}),
            1u);
  EXPECT_TRUE(h.control_idle());
  EXPECT_FALSE(h.get("c-1"));
}

TEST_F(Road, TheOfflineNoticeRevokesEveryConnection) {
  h.block_on(set_rest(h.rt, peer.rest));
  h.rt->online->store(true);
  h.insert(h.record("c-1", entry, agent, "att-1", 30s));
  h.insert(h.record("c-2", entry, agent, std::nullopt));
  h.block_on(add_retarget(h.rt, h.record("c-1", entry, agent, "att-1")));

  ASSERT_TRUE(event(BackendEvent{BackendEvent::Offline{}}));
  EXPECT_FALSE(h.rt->online->load());
  EXPECT_FALSE(h.block_on(h.rt->current_rest()));
  EXPECT_FALSE(h.get("c-1"));
  EXPECT_FALSE(h.get("c-2"));
  EXPECT_EQ(h.block_on(retarget_count(h.rt)), 0u);
  auto stop = frame_of(agent);
  EXPECT_EQ(field(stop, "type"), "stop_attempt");
  EXPECT_EQ(field(stop, "communication_attempt_id"), "att-1");
  EXPECT_EQ(field(stop, "reason"), "backend_disconnected");
  EXPECT_TRUE(agent.idle());
  EXPECT_TRUE(h.control_idle());
  EXPECT_EQ(
      logs->count({"WARN", "backend control is offline; revoking local connection authority"}), 1u);

  // A request after it is ignored.
  ASSERT_TRUE(event(BackendEvent{BackendEvent::ConnectionRequested{request_for(entry, "c-3")}}));
  EXPECT_EQ(logs->count({"ignoring connection request without an active backend registration"}),
            1u);
}

TEST_F(Road, OnlyAChangedEpochRevokesOldAttempts) {
  auto registered = [&](std::string epoch) {
    return BackendEvent{BackendEvent::Registered{peer.rest, std::nullopt, "svc-1", epoch}};
  };
  ASSERT_TRUE(event(BackendEvent{BackendEvent::Online{}}));
  EXPECT_EQ(logs->count({"INFO", "backend control is online"}), 1u);
  EXPECT_FALSE(h.rt->online->load());

  h.insert(h.record("c-1", entry, agent, "att-1", 30s));
  ASSERT_TRUE(event(registered("epoch-a")));
  EXPECT_TRUE(h.rt->online->load());
  EXPECT_EQ(h.block_on(h.rt->current_rest()), peer.rest);
  ASSERT_TRUE(event(registered("epoch-a")));
  EXPECT_TRUE(h.get("c-1"));
  EXPECT_TRUE(agent.idle());
  // Without a policy the default one applies: telemetry is off.
  EXPECT_FALSE(h.block_on(h.rt->telemetry->running_policy()));

  ASSERT_TRUE(event(registered("epoch-b")));
  EXPECT_FALSE(h.get("c-1"));
  auto stop = frame_of(agent);
  EXPECT_EQ(field(stop, "type"), "stop_attempt");
  EXPECT_EQ(field(stop, "reason"), "backend_restarted");

  // The revocation comes before the registration is logged.
  const auto lines = logs->lines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.find("service registered") != std::string::npos) order.push_back("registered");
    if (l.find("backend epoch changed; revoking old attempts") != std::string::npos) {
      EXPECT_NE(l.find("backend_epoch=\"epoch-b\""), std::string::npos) << l;
      order.push_back("changed");
    }
  }
  EXPECT_EQ(order, (Strings{"registered", "registered", "changed", "registered"}));
}

TEST_F(Road, ALeaseRenewalIsCappedAndToldToTheAgent) {
  auto r = h.record("c-1", entry, agent, "att-1", 5s);
  r.backend_epoch = "epoch-1";
  r.lease_generation = 1;
  h.insert(r);
  auto lease = [](std::uint64_t generation, std::uint64_t valid_ms, std::string id = "c-1") {
    return BackendEvent{BackendEvent::ConnectionLease{
        backend::ServiceConnectionLease{std::move(id), "epoch-1", generation, valid_ms, 0}}};
  };
  ASSERT_TRUE(event(lease(2, 300000)));
  auto update = frame_of(agent);
  ASSERT_EQ(field(update, "type"), "lease_update");
  EXPECT_EQ(number(update, "protocol_version"), 3u);
  EXPECT_EQ(field(update, "communication_attempt_id"), "att-1");
  EXPECT_EQ(field(update, "backend_epoch"), "epoch-1");
  EXPECT_EQ(number(update, "lease_generation"), 2u);
  const auto remaining = number(update, "lease_remaining_ms");
  ASSERT_TRUE(remaining);
  EXPECT_LE(*remaining, 60000u);
  EXPECT_GT(*remaining, 50000u);
  EXPECT_LE(*h.get("c-1")->lease_deadline, h.clock.now() + 60s);

  // A renewal within the cap keeps its own length.
  ASSERT_TRUE(event(lease(3, 20000)));
  EXPECT_LE(*number(frame_of(agent), "lease_remaining_ms"), 20000u);

  // A lease that is already over when it arrives: nothing remains.
  ASSERT_TRUE(event(lease(4, 0)));
  h.clock.advance(1ms);
  EXPECT_EQ(number(frame_of(agent), "lease_remaining_ms"), 0u);

  // Refusals of the registry are the event's error; nothing is sent.
  auto stale = event(lease(4, 1000));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "stale control lease");
  auto unknown = event(lease(9, 1000, "c-9"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown service connection");
  EXPECT_TRUE(agent.idle());
}

TEST_F(Road, ALeaseOfAConnectionWithoutAnAttemptOnlyUpdatesTheRegistry) {
  auto r = h.record("c-1", entry, agent, std::nullopt);
  r.backend_epoch = "epoch-1";
  h.insert(r);
  ASSERT_TRUE(event(BackendEvent{BackendEvent::ConnectionLease{
      backend::ServiceConnectionLease{"c-1", "epoch-1", 5, 10000, 0}}}));
  auto record = h.get("c-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lease_generation, 5u);
  ASSERT_TRUE(record->lease_deadline);
  EXPECT_GT(*record->lease_deadline, h.clock.now() + 9s);
  EXPECT_TRUE(agent.idle());
}

TEST(RoadUpdates, APortableDeviceOnlyNotesANewerVersion) {
  auto logs = LogCapture::install();
  RuntimeHarness::Options options;
  options.parts.mode = mode::ServiceMode::User;
  RuntimeHarness h(options);
  auto offer = [&](std::string version) {
    auto e = BackendEvent{BackendEvent::UpdateAvailable{
        backend::UpdateOffer{std::move(version), "https://example.invalid/p.dmg", "00"}}};
    return h.block_on(h.rt->handle_backend_event(std::move(e), h.control_tx(), h.sessions_tx));
  };
  ASSERT_TRUE(offer("0.1.351"));
  ASSERT_TRUE(offer("0.1.350"));
  EXPECT_EQ(h.rt->update_version->get(), "");
  ASSERT_TRUE(offer("0.1.352"));
  EXPECT_EQ(h.rt->update_version->get(), "0.1.352");
  EXPECT_EQ(logs->count({"INFO", "a newer version exists; a portable device does not update itself",
                         "version=\"0.1.352\""}),
            1u);
  EXPECT_EQ(logs->count({"a newer version exists"}), 1u);
}

TEST(RoadUpdates, AnInstalledServiceHandsTheOfferToItsUpdater) {
  auto logs = LogCapture::install();
  RuntimeHarness::Options options;
  const auto dir = std::filesystem::temp_directory_path() / "pelm-road-updater";
  auto updater = update::Updater::create(dir / "pelm-service.json", 1000ms);
  ASSERT_TRUE(updater);
  options.parts.updater = *updater;
  RuntimeHarness h(options);
  auto e = BackendEvent{BackendEvent::UpdateAvailable{
      backend::UpdateOffer{"0.1.351", "https://example.invalid/p.dmg", "00"}}};
  ASSERT_TRUE(h.block_on(h.rt->handle_backend_event(std::move(e), h.control_tx(), h.sessions_tx)));
  EXPECT_EQ(logs->count({"ignoring update offer that is not newer", "offered=\"0.1.351\""}), 1u)
      << logs->all();
  EXPECT_EQ(h.rt->update_version->get(), "");
}

Task<void> set_phase(std::shared_ptr<update::Updater> updater, update::UpdateState::Phase phase) {
  auto state = co_await updater->state().lock();
  state->phase = phase;
}

TEST(RoadUpdates, NoConnectionIsAcceptedWhileTheServiceIsReplacedByANewVersion) {
  auto logs = LogCapture::install();
  RuntimeHarness::Options options;
  const auto dir = std::filesystem::temp_directory_path() / "pelm-road-updater";
  auto updater = update::Updater::create(dir / "pelm-service.json", 1000ms);
  ASSERT_TRUE(updater);
  options.parts.updater = *updater;
  RuntimeHarness h(options);
  auto entry = one_session(h);
  (void)h.attach_agent(entry.view.os_session_generation, "rc");
  // Any call would fail at once: a rejection other than "service_busy" means
  // the accept was attempted.
  auto nowhere = std::make_shared<const rest::BackendRest>(
      "https://127.0.0.1:1/v1", *pelm_base::net::HttpClient::create({}), rest::SecretString("t"));
  using Phase = update::UpdateState::Phase;
  for (Phase phase : {Phase::applying, Phase::in_place}) {
    h.block_on(set_phase(*updater, phase));
    ASSERT_TRUE(h.block_on(h.rt->handle_connection_request(nowhere, request_for(entry, "c-1"),
                                                           h.control_tx(), h.sessions_tx)));
    auto item = h.next_control();
    const auto* reject = as<Control::Reject>(item);
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->code, "service_busy");
    EXPECT_EQ(reject->reason, "the service is restarting into a new version");
    EXPECT_FALSE(h.get("c-1"));
  }
  // A package that is only ready does not stop anything.
  h.block_on(set_phase(*updater, Phase::ready));
  ASSERT_TRUE(h.block_on(h.rt->handle_connection_request(nowhere, request_for(entry, "c-1"),
                                                         h.control_tx(), h.sessions_tx)));
  auto item = h.next_control();
  const auto* reject = as<Control::Reject>(item);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->code, "backend_unreachable");
}

TEST_F(Road, AJoinRequestReplacesTheOneBeforeAndClosesItsPrompt) {
  auto window = h.attach_agent(entry.view.os_session_generation, "launcher");
  auto join = [&](std::string id) {
    return BackendEvent{BackendEvent::JoinRequested{
        backend::DeviceJoinRequestedEvent{std::move(id), "Acme", "Olga", "2000-01-01T00:00:00Z"}}};
  };
  ASSERT_TRUE(event(join("j-1")));
  auto first = h.block_on(pending_join(h.rt));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request_id, "j-1");
  EXPECT_EQ(first->tenant_name, "Acme");
  EXPECT_EQ(first->operator_name, "Olga");
  EXPECT_FALSE(first->window_agent_instance_id);
  // 900 s from now, whatever the payload's expiry says.
  EXPECT_GT(first->deadline, h.clock.now() + 899s);
  EXPECT_LE(first->deadline, h.clock.now() + 900s);
  EXPECT_EQ(logs->count({"INFO", "join request received", "request_id=\"j-1\"",
                         "tenant_name=\"Acme\"", "operator_name=\"Olga\""}),
            1u);

  h.block_on(show_join_in(h.rt, window.agent_instance_id));
  ASSERT_TRUE(event(join("j-2")));
  auto closed = frame_of(window);
  EXPECT_EQ(field(closed, "type"), "join_closed");
  EXPECT_EQ(field(closed, "request_id"), "j-1");
  auto second = h.block_on(pending_join(h.rt));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_id, "j-2");
}

TEST(RoadJoins, APortableDeviceIgnoresJoinRequests) {
  auto logs = LogCapture::install();
  RuntimeHarness::Options options;
  options.parts.mode = mode::ServiceMode::User;
  RuntimeHarness h(options);
  auto e = BackendEvent{
      BackendEvent::JoinRequested{backend::DeviceJoinRequestedEvent{"j-1", "Acme", "Olga", ""}}};
  ASSERT_TRUE(h.block_on(h.rt->handle_backend_event(std::move(e), h.control_tx(), h.sessions_tx)));
  EXPECT_EQ(logs->count({"WARN", "ignored a join request in user mode", "request_id=\"j-1\""}), 1u);
  EXPECT_FALSE(h.block_on(pending_join(h.rt)));
}

}  // namespace
}  // namespace pelm_service::runtime_testing
