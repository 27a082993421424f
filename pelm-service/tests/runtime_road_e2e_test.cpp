// The whole road of a remote-control request: the main loop with the real
// backend task against the development backend. The backend pushes the
// request on its events socket; the service prepares it, accepts it over
// HTTPS, starts the attempt in the (fake) session agent, renews its lease,
// moves it to another session and ends it when the backend says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-service/src/backend/task.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/tests/runtime_road_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using pelm_base::test_support::DevBackend;

// The backend task as the loop runs it.
Task<runtime::LongTaskOutcome> backend_task(backend::BackendInputs inputs) {
  auto result = co_await backend::run_backend(std::move(inputs));
  co_return result;
}

// What the permissions monitor of the session would report: both granted.
Task<void> permissions_granted(std::shared_ptr<runtime::ServiceRuntime> rt,
                               std::string generation) {
  auto c = co_await rt->sessions->lock();
  (void)c->set_permission_status(generation, state::AgentPermissionStatus{true, true, true, false});
}

std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelm-road-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

class EndToEnd : public ::testing::Test {
 protected:
  static RuntimeHarness::Options options(DevBackend& dev, const std::filesystem::path& dir) {
    RuntimeHarness::Options o;
    o.parts.config = config::ServiceConfig::defaults();
    o.parts.config.backend_control_url = dev.backend_control_url();
    o.parts.config.backend_connect_timeout_ms = 5000;
    o.parts.config.agent_bootstrap_timeout_ms = 3000;
    // An unenrolled device of the dev backend's gateway: the backend task
    // enrols it first.
    auto gateway = registration::normalize_gateway_url(dev.gateway_url(), false);
    if (!gateway) throw std::runtime_error("bad gateway");
    async::Runtime once(async::RuntimeOptions::current_thread());
    auto record = once.block_on(device::load_or_create(
        dir / "device.bin", *gateway, pelm_base::secret::SecretString(), false, false));
    if (!record) throw std::runtime_error(record.error().to_string());
    o.parts.device = device::SharedDevice::create(std::move(*record), dir / "device.bin");
    return o;
  }

  EndToEnd()
      : dev(DevBackend::start()),
        ca(set_ca(*dev)),
        dir(temp_dir()),
        logs(LogCapture::install()),
        h(options(*dev, dir)) {}
  ~EndToEnd() override {
    pelm_base::net::test::set_extra_ca_files({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static bool set_ca(DevBackend& d) {
    pelm_base::net::test::set_extra_ca_files({d.ca_file()});
    return true;
  }

  // Starts the loop with the real backend task and a fake IPC server.
  void start() {
    auto hooks = h.hooks();
    auto ends = h.loop_ends;
    hooks.start_backend = [ends](const async::Executor& ex, runtime::BackendTaskEnds in,
                                 std::optional<rest::UpdateResult> update) {
      {
        std::lock_guard lock(ends->mu);
        ends->backend_started = true;
      }
      backend::BackendInputs inputs{
          .config = std::move(in.config),
          .device = std::move(in.device),
          .sessions = std::move(in.sessions),
          .control = std::move(in.control),
          .events = std::move(in.events),
          .install_running = std::move(in.install_running),
          .shutdown = std::move(in.stopping),
          .mode = in.mode,
          .rmm_available = false,
          .update_result = std::move(update),
      };
      inputs.collect_facts = [] {
        platform::facts::MachineFacts f;
        f.platform = "macos";
        f.os_version = "15.1";
        return f;
      };
      inputs.loss.emplace(std::move(in.loss));
      auto task = backend_task(std::move(inputs));
      return async::spawn(ex, std::move(task));
    };
    h.start_loop(std::move(hooks));
    ASSERT_TRUE(RuntimeHarness::wait_until(
        [&] {
          return logs->count({"INFO", "service registered"}) == 1;
        },
        30000ms))
        << logs->all();
  }
  // The loop starts the console session's permissions as not granted until
  // its monitor reports; this test has no monitor, so it reports for it.
  void grant_permissions(const state::SessionEntry& session) {
    h.block_on(permissions_granted(h.rt, session.view.os_session_generation));
  }
  void stop() {
    if (!h.stop_tx) return;
    (void)h.stop_tx->send(true);
    auto r = h.loop_result(20000ms);
    EXPECT_TRUE(r) << logs->all();
  }
  void push(std::string_view type, std::string payload) {
    dev->control_json("POST", "/_control/push_event",
                      R"({"type":")" + std::string(type) + R"(","payload":)" + payload + "}");
  }
  // The remote-control agent the fake host launched for a session
  // generation (the launcher window that follows the session is not it).
  std::optional<FakeAgent> launched_for(const std::string& generation) {
    std::optional<FakeAgent> found;
    RuntimeHarness::wait_until([&] {
      for (auto& a : h.host->launched_agents()) {
        if (a.key.os_session_generation == generation && a.key.role == "rc") found = a;
      }
      return found.has_value();
    });
    return found;
  }
  // The next frame of `agent` whose type is `type` (others are skipped).
  json::Value next_of(const FakeAgent& agent, std::string_view type) {
    for (int i = 0; i < 10; ++i) {
      auto f = frame_of(agent, 10000ms);
      if (f.is_null() || field(f, "type") == type) return f;
    }
    return json::Value();
  }

  std::unique_ptr<DevBackend> dev;
  bool ca;
  std::filesystem::path dir;
  std::shared_ptr<LogCapture> logs;
  RuntimeHarness h;
};

TEST_F(EndToEnd, ARequestIsAcceptedStartedRenewedMovedAndClosed) {
  auto s1 = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
  h.host->set_sessions({s1});
  h.reconcile();
  const auto first = *h.entry("macos:cgs:257");
  start();
  grant_permissions(first);

  push("service_connection_requested",
       R"({"service_connection_id":"c-e2e","operator_id":"op-1","os_session_id":"macos:cgs:257",)"
       R"("os_session_generation":")" +
           first.view.os_session_generation +
           R"(","preferred_codec":"vdc","requested_capabilities":["video","input"],)"
           R"("requested_role":"rc"})");
  auto agent = launched_for(first.view.os_session_generation);
  ASSERT_TRUE(agent) << logs->all();
  auto start_frame = next_of(*agent, "start_attempt");
  ASSERT_EQ(field(start_frame, "type"), "start_attempt") << logs->all();
  EXPECT_EQ(field(start_frame, "service_connection_id"), "c-e2e");
  EXPECT_EQ(field(start_frame, "selected_codec"), "av1_custom");
  EXPECT_EQ(field(start_frame, "agent_instance_id"), agent->agent_instance_id);
  EXPECT_TRUE(has(start_frame, "agent_turn_service"));
  // The dev backend's lease (300 s) is cut to 60 s.
  EXPECT_LE(*number(start_frame, "lease_remaining_ms"), 60000u);
  const std::string attempt = field(start_frame, "communication_attempt_id");
  auto bound = h.get("c-e2e");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->communication_attempt_id.value_or(""), attempt);

  // The backend renews the lease.
  push("service_connection_lease",
       R"({"service_connection_id":"c-e2e","lease_valid_for_ms":45000})");
  auto lease = next_of(*agent, "lease_update");
  ASSERT_EQ(field(lease, "type"), "lease_update") << logs->all();
  EXPECT_EQ(field(lease, "communication_attempt_id"), attempt);
  EXPECT_LE(*number(lease, "lease_remaining_ms"), 45000u);
  EXPECT_GT(*number(lease, "lease_remaining_ms"), 30000u);

  // The connection moves to a second session.
  auto s2 = RuntimeHarness::session("macos:cgs:300", "macos:cgs:300:502:bob:aqua", 502);
  s2.on_console = false;
  h.host->set_sessions({s1, s2});
  h.reconcile();
  const auto second = *h.entry("macos:cgs:300");
  push(
      "service_connection_retarget_requested",
      R"({"service_connection_id":"c-e2e","operator_id":"op-1","target_session_id":"macos:cgs:300",)"
      R"("target_session_generation":")" +
          second.view.os_session_generation + R"(","preferred_codec":"av1_custom"})");
  auto stopped = next_of(*agent, "stop_attempt");
  EXPECT_EQ(field(stopped, "communication_attempt_id"), attempt) << logs->all();
  EXPECT_EQ(field(stopped, "reason"), "session_retarget");
  auto moved_agent = launched_for(second.view.os_session_generation);
  ASSERT_TRUE(moved_agent) << logs->all();
  auto restart = next_of(*moved_agent, "start_attempt");
  ASSERT_EQ(field(restart, "type"), "start_attempt") << logs->all();
  const std::string moved_attempt = field(restart, "communication_attempt_id");
  EXPECT_NE(moved_attempt, attempt);
  auto moved = h.get("c-e2e");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->os_session_id(), "macos:cgs:300");

  // The backend ends the connection.
  push("service_connection_closed",
       R"({"service_connection_id":"c-e2e","reason":"operator_left"})");
  auto ended = next_of(*moved_agent, "stop_attempt");
  EXPECT_EQ(field(ended, "communication_attempt_id"), moved_attempt) << logs->all();
  EXPECT_EQ(field(ended, "reason"), "operator_left");
  EXPECT_TRUE(RuntimeHarness::wait_until([&] { return !h.get("c-e2e").has_value(); }));

  // What the backend saw: one accept and one attempt request, both answered.
  auto accepts = dev->requests(0, "&path=/v1/connections/c-e2e/accept");
  ASSERT_EQ(accepts.if_array()->size(), 1u);
  EXPECT_EQ(number((*accepts.if_array())[0], "response_status"), 200u);
  auto moves = dev->requests(0, "&path=/v1/connections/c-e2e/attempt&method=POST");
  ASSERT_EQ(moves.if_array()->size(), 1u);
  EXPECT_EQ(number((*moves.if_array())[0], "response_status"), 200u);
  stop();
}

// A backend that floods the events socket while the runtime is busy fills
// the inbound queue: the session ends and its offline notice finds no room,
// and the next session registers with the same epoch. The lost session's
// authority must end all the same.
TEST_F(EndToEnd, ALostSessionIsRevokedEvenWhenItsOfflineNoticeFindsTheQueueFull) {
  auto s1 = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
  h.host->set_sessions({s1});
  h.reconcile();
  const auto first = *h.entry("macos:cgs:257");
  start();
  grant_permissions(first);
  push("service_connection_requested",
       R"({"service_connection_id":"c-flood","operator_id":"op-1","os_session_id":"macos:cgs:257",)"
       R"("os_session_generation":")" +
           first.view.os_session_generation +
           R"(","preferred_codec":"vdc","requested_capabilities":["video","input"],)"
           R"("requested_role":"rc"})");
  auto agent = launched_for(first.view.os_session_generation);
  ASSERT_TRUE(agent) << logs->all();
  auto start_frame = next_of(*agent, "start_attempt");
  ASSERT_EQ(field(start_frame, "type"), "start_attempt") << logs->all();
  const std::string attempt = field(start_frame, "communication_attempt_id");
  {
    // The loop waits on the registry for the first lease while the backend
    // keeps pushing.
    auto held = h.rt->connections->blocking_lock();
    for (int i = 0; i < 400; ++i) {
      if (logs->count({"backend event queue reached its bounded capacity"}) > 0) break;
      auto answer = dev->control(
          "POST", "/_control/push_event",
          R"({"type":"service_connection_lease","payload":{"service_connection_id":"c-flood",)"
          R"("lease_valid_for_ms":45000}})");
      if (answer.status / 100 != 2) break;
    }
    ASSERT_TRUE(RuntimeHarness::wait_until(
        [&] { return logs->count({"backend event queue reached its bounded capacity"}) > 0; },
        10000ms))
        << logs->all();
  }
  json::Value ended;
  for (int i = 0; i < 300; ++i) {
    ended = frame_of(*agent, 10000ms);
    if (ended.is_null() || field(ended, "type") == "stop_attempt") break;
  }
  ASSERT_EQ(field(ended, "type"), "stop_attempt") << logs->all();
  EXPECT_EQ(field(ended, "communication_attempt_id"), attempt);
  EXPECT_EQ(field(ended, "reason"), "backend_transport_failed");
  EXPECT_TRUE(RuntimeHarness::wait_until([&] { return !h.get("c-flood").has_value(); }));
  EXPECT_EQ(logs->count({"WARN backend transport failed; terminating Linux session authority"}), 1u)
      << logs->all();
  // The next session registers as usual, without the lost one's authority.
  EXPECT_TRUE(RuntimeHarness::wait_until(
      [&] {
        return logs->count({"INFO", "service registered"}) >= 2 && h.rt->online->load();
      },
      20000ms))
      << logs->all();
  stop();
}

TEST_F(EndToEnd, ARefusedRequestReachesTheBackendAsARejection) {
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua")});
  h.reconcile();
  start();
  push("service_connection_requested",
       R"({"service_connection_id":"c-stale","operator_id":"op-1","os_session_id":"macos:cgs:257",)"
       R"("os_session_generation":"not-the-current-one"})");
  auto rejected = dev->requests(0, "&path=/v1/connections/c-stale/reject&wait_ms=10000");
  ASSERT_EQ(rejected.if_array()->size(), 1u) << logs->all();
  const auto& entry = (*rejected.if_array())[0];
  EXPECT_EQ(
      field(entry, "body"),
      R"({"code":"stale_session","reason":"the exact OS session generation no longer exists"})");
  EXPECT_EQ(number(entry, "response_status"), 200u);
  // Only the launcher window that follows the session was started.
  for (const auto& launch : h.host->launches()) EXPECT_EQ(launch.role.as_str(), "launcher");
  stop();
}

}  // namespace
}  // namespace pelm_service::runtime_testing
