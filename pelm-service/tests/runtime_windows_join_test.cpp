// Joining a tenant: the join prompt, the answer to a backend's join request,
// the token join with its gateway rules, and the registration frames that
// tell the window how it went.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/tests/runtime_windows_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

namespace fs = std::filesystem;
using pelm_base::secret::SecretString;
using pelm_base::test_support::DevBackend;
using registration::RegistrationError;

constexpr std::string_view kProgressToken =
    R"({"type":"registration_progress","protocol_version":3,"operation":"register_in_token"})";
constexpr std::string_view kProgressJoin =
    R"({"type":"registration_progress","protocol_version":3,"operation":"join"})";
constexpr std::string_view kAccepted = R"({"type":"registration_accepted","protocol_version":3})";
constexpr std::string_view kHwid = "generated:6f1d6b0e-4f5c-4a3b-9a61-0c1f1e0a9b77";

// The text of the string member `key` of an object ("" otherwise).
std::string field(const pelm_base::json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->find(key) : nullptr;
  return m ? std::string(m->as_string()) : std::string();
}

std::string error_frame(std::string_view code, std::string_view message) {
  return R"({"type":"registration_error","protocol_version":3,"code":")" + std::string(code) +
         R"(","message":")" + std::string(message) + R"("})";
}

// -- pure parts --------------------------------------------------------------------------

TEST(RuntimeRegistrationFeedback, FailureCodesAndCuts) {
  struct Case {
    RegistrationError error;
    std::string code;
  };
  const std::vector<Case> cases{
      {RegistrationError::invalid_gateway("x"), "invalid_gateway"},
      {RegistrationError::transport("x"), "backend_unreachable"},
      {RegistrationError::protocol("x"), "registration_protocol_error"},
      {RegistrationError::rejected("http_404", "x"), "http_404"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::registration_failure_code(c.error), c.code);

  RuntimeHarness h;
  const auto window = h.attach_agent("gen", "registration");
  auto handle = *h.block_on(h.rt->agent_handle(window.key));
  h.block_on(runtime::send_registration_failure(
      handle, RegistrationError::transport("connection refused (os error 111)")));
  EXPECT_EQ(window.next_frame(),
            error_frame("backend_unreachable",
                        "registration transport failed: connection refused (os error 111)"));

  // A 200-byte status whose bytes 126..128 are one character: the code has
  // 126 bytes; a 5000-byte text is cut to 2048 and the frame still goes.
  const std::string status = std::string(126, 'c') + "\xE2\x82\xAC" + std::string(71, 'c');
  h.block_on(runtime::send_registration_failure(
      handle, RegistrationError::rejected(status, std::string(5000, 'm'))));
  auto frame = window.next_frame();
  ASSERT_TRUE(frame);
  auto v = parse_frame(*frame);
  EXPECT_EQ(field(v, "code").size(), 126u);
  EXPECT_EQ(field(v, "message").size(), 2048u);
}

TEST(RuntimeRegistrationFeedback, AFullWindowQueueGetsNoFrame) {
  auto log = LogCapture::install();
  RuntimeHarness h;
  const auto window = h.attach_agent("gen", "registration");
  auto handle = *h.block_on(h.rt->agent_handle(window.key));
  while (handle.outbound.try_send(state::AgentOutboundFrame(std::string("{}")))) {
  }
  auto progress = h.block_on(runtime::send_registration_progress(
      handle, protocol::RegistrationOperation::register_in_token));
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().to_string(), "registration UI command timed out");
  auto accepted = h.block_on(runtime::send_registration_accepted(handle));
  ASSERT_FALSE(accepted);
  h.block_on(runtime::send_registration_failure(handle, "c", "m"));
  EXPECT_EQ(log->count({"WARN failed to report registration error to UI",
                        "registration UI command timed out"}),
            1u)
      << log->all();
}

TEST(RuntimeRegistrationGateway, ResolutionRules) {
  struct Case {
    std::string current;
    bool locked;
    std::string requested;
    std::string result;  // or the error's display text
    bool ok;
  };
  const std::vector<Case> cases{
      {"wss://gw.example", false, "   ", "wss://gw.example", true},
      {"wss://gw.example", false, "", "wss://gw.example", true},
      {"wss://gw.example", false, "https://other.example/v1", "wss://other.example", true},
      {"wss://gw.example", true, "https://gw.example/", "wss://gw.example", true},
      {"wss://gw.example", true, "wss://other.example",
       "invalid registration gateway: gateway was fixed during installation", false},
      {"wss://gw.example", false, "ws://plain.example", "", false},
  };
  for (const auto& c : cases) {
    auto r = runtime::resolve_registration_gateway(c.current, c.locked, c.requested, false);
    ASSERT_EQ(r.has_value(), c.ok) << c.requested;
    if (c.ok) {
      EXPECT_EQ(*r, c.result) << c.requested;
    } else {
      EXPECT_EQ(r.error().kind(), RegistrationError::Kind::InvalidGateway) << c.requested;
      if (!c.result.empty()) {
        EXPECT_EQ(r.error().to_string(), c.result);
      }
    }
  }
}

// -- the join prompt ---------------------------------------------------------------------

TEST(RuntimeJoinPrompt, ShownOncePerWindowWithTheTimeLeft) {
  WindowFixture f;
  const auto first = f.h.attach_agent(f.generation, "launcher");
  f.maintain();
  auto put = [](std::shared_ptr<runtime::ServiceRuntime> rt, gate::PendingJoin join) -> Task<void> {
    auto g = co_await rt->gates->lock();
    g->pending_join() = std::move(join);
  };
  gate::PendingJoin join;
  join.request_id = "join-1";
  join.operator_name = "Olga";
  join.tenant_name = "Acme";
  join.deadline = f.h.clock.now() + 900s;
  f.h.block_on(put(f.h.rt, join));
  f.h.clock.advance(100s);

  f.h.block_on(f.h.rt->prompt_pending_join());
  auto frame = first.next_frame();
  ASSERT_TRUE(frame);
  // The time left, within what passes while the test runs.
  const auto cut = frame->rfind(R"(,"timeout_ms":)");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(frame->substr(0, cut),
            R"({"type":"join_request","protocol_version":3,"request_id":"join-1",)"
            R"("operator_name":"Olga","tenant_name":"Acme")");
  const auto parsed = parse_frame(*frame);
  const auto* left = parsed.if_object()->find("timeout_ms")->if_u64();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 800000u);
  EXPECT_GT(*left, 790000u);
  f.h.block_on(f.h.rt->prompt_pending_join());
  EXPECT_TRUE(first.idle());

  // A new window is shown the prompt again; a held supervisor shows nothing.
  (void)f.h.block_on(f.h.rt->remove_agent_entries(first.key));
  const auto second = f.h.attach_agent(f.generation, "launcher");
  {
    auto held = f.h.rt->windows->blocking_lock();
    f.h.block_on(f.h.rt->prompt_pending_join());
    EXPECT_TRUE(second.idle());
  }
  f.h.block_on(f.h.rt->prompt_pending_join());
  frame = second.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("request_id":"join-1")"), std::string::npos);
}

// -- against the development backend -----------------------------------------------------

// A machine-mode runtime whose gateway is the development backend, with a
// storable device record and a registration window.
struct GatewayFixture {
  std::unique_ptr<DevBackend> dev;
  std::unique_ptr<WindowFixture> f;
  FakeAgent window;

  explicit GatewayFixture(mode::ServiceMode mode = mode::ServiceMode::Machine) {
    dev = DevBackend::start({.insecure = true});
    RuntimeHarness::Options options;
    options.parts.mode = mode;
    options.parts.config = config::ServiceConfig::defaults();
    options.parts.config.backend_control_url = dev->backend_control_url();
    options.parts.config.allow_insecure_ws = true;
    options.parts.config.agent_bootstrap_timeout_ms = 1000;
    f = std::make_unique<WindowFixture>(std::move(options));
    change([this](device::DeviceRecord& r) {
      r.hwid = kHwid;
      r.gateway_url = dev->gateway_url();
    });
    window = f->h.attach_agent(f->generation, "registration");
  }

  RuntimeHarness& h() { return f->h; }
  LogCapture& log() { return *f->log; }

  template <class F>
  void change(F fn) {
    auto run =
        [](std::shared_ptr<device::SharedDevice> device,
           std::function<void(device::DeviceRecord&)> fn) -> Task<device::DeviceResult<void>> {
      auto record = co_await device->lock();
      fn(*record);
      co_return co_await device->commit(record);
    };
    auto r = h().block_on(run(h().rt->device, std::function<void(device::DeviceRecord&)>(fn)));
    if (!r) throw std::runtime_error(r.error().to_string());
  }
  device::DeviceRecord record() {
    auto read = [](std::shared_ptr<device::SharedDevice> device) -> Task<device::DeviceRecord> {
      auto g = co_await device->lock();
      device::DeviceRecord copy = *g;
      co_return copy;
    };
    return h().block_on(read(h().rt->device));
  }
  std::string accept_token(std::string token, std::string tenant) {
    (void)dev->control_json("POST", "/_control/registration_tokens",
                            R"({"token":")" + token + R"(","tenant_id":")" + tenant + R"("})");
    return token;
  }
  void script(const std::string& json) { dev->control_json("POST", "/_control/script", json); }

  // Runs a token join from the window (with the window's user `uid`).
  std::vector<std::string> join(std::string token, std::string gateway = "",
                                std::optional<std::uint32_t> uid = std::nullopt,
                                std::string authorization = "") {
    auto handle = *h().block_on(h().rt->agent_handle(window.key));
    handle.reservation.target_uid = uid;
    h().block_on(h().rt->join_with_token(handle, std::move(gateway), SecretString(token),
                                         SecretString(authorization)));
    return drain_frames(window);
  }
  // The device enrolled at the backend, without a tenant.
  void enroll() {
    auto client = registration::RegistrationClient::create(dev->gateway_url(), true, 15s);
    if (!client) throw std::runtime_error(client.error().to_string());
    auto grant = h().block_on(
        registration::register_device(*client, std::string(kHwid), record().swid, "installed"));
    if (!grant) throw std::runtime_error(grant.error().to_string());
    auto run = [](std::shared_ptr<device::SharedDevice> device,
                  registration::EnrollmentGrant grant) -> Task<device::DeviceResult<void>> {
      auto r = co_await device->lock();
      r->accept(std::move(grant));
      co_return co_await device->commit(r);
    };
    auto stored = h().block_on(run(h().rt->device, std::move(*grant)));
    if (!stored) throw std::runtime_error(stored.error().to_string());
  }
};

TEST(RuntimeTokenJoin, PortableDevicesAndTenantedDevicesDoNotJoin) {
  {
    GatewayFixture g(mode::ServiceMode::User);
    auto frames = g.join("anything");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], kProgressToken);
    EXPECT_EQ(frames[1],
              error_frame("device_portable",
                          "registration backend rejected the request (device_portable): install "
                          "ZedeVIV on this computer before joining a team"));
  }
  GatewayFixture g;
  g.change([](device::DeviceRecord& r) {
    r.machine_enrollment_id = "";
    r.tenant_id = "tenant-1";
  });
  auto frames = g.join("anything");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], error_frame("machine_already_registered",
                                   "registration backend rejected the request "
                                   "(machine_already_registered): this computer already belongs "
                                   "to a team"));
  EXPECT_EQ(g.dev->requests(0, "&path=/v1/agent-registrations/token").if_array()->size(), 0u);
}

TEST(RuntimeTokenJoin, TokenLimitsLockedTokensAndTheGrant) {
  GatewayFixture g;
  const std::string required =
      error_frame("registration_protocol_error",
                  "registration protocol failed: a registration token is required");
  for (const std::string& token : {std::string(), std::string(4097, 'k')}) {
    auto frames = g.join(token);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], required) << token.size();
  }
  EXPECT_EQ(g.dev->requests(0, "&path=/v1/agent-registrations/token").if_array()->size(), 0u);

  // A refused token is reported with the backend's code.
  auto refused = g.join("unknown-token", "   ");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[1].find(R"("code":"registration_token_invalid")"), std::string::npos)
      << refused[1];
  EXPECT_EQ(
      g.log().count({"WARN registration token refused", "code=\"registration_token_invalid\""}), 1u)
      << g.log().all();

  // A token of exactly 4096 bytes is used.
  const std::string token = g.accept_token(std::string(4096, 'k'), "tenant-4096");
  auto frames = g.join(token, "   ");
  ASSERT_EQ(frames.size(), 2u) << g.log().all();
  EXPECT_EQ(frames[1], kAccepted);
  auto r = g.record();
  EXPECT_TRUE(r.enrolled());
  EXPECT_EQ(r.tenant_id, "tenant-4096");
  EXPECT_EQ(g.log().count(
                {"INFO device enrolled with a registration token", "tenant_id=\"tenant-4096\""}),
            1u);
  auto stored = device::load_existing_blocking(g.h().dir / "device.bin");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->tenant_id, "tenant-4096");
}

TEST(RuntimeTokenJoin, ALockedStoredTokenWinsOverTheTypedOne) {
  GatewayFixture g;
  const std::string token = g.accept_token("stored-installer-token", "tenant-locked");
  g.change([&](device::DeviceRecord& r) {
    r.set_registration_token(SecretString(token));
    r.registration_token_locked = true;
  });
  auto frames = g.join("typed-but-ignored");
  ASSERT_EQ(frames.size(), 2u) << g.log().all();
  EXPECT_EQ(frames[1], kAccepted);
  EXPECT_EQ(g.record().tenant_id, "tenant-locked");
  auto calls = g.dev->requests(0, "&path=/v1/agent-registrations/token");
  ASSERT_EQ(calls.if_array()->size(), 1u);
  EXPECT_NE(field(calls.if_array()->at(0), "body").find("stored-installer-token"),
            std::string::npos);
}

TEST(RuntimeTokenJoin, AnEnrolledDeviceKeepsItsEnrolmentAndAFailedStoreIsReported) {
  GatewayFixture g;
  g.enroll();
  const auto enrolled = g.record().machine_enrollment_id;
  const std::string token = g.accept_token("token-for-enrolled", "tenant-e");
  device::testing::fail_next(device::testing::FailPoint::rename);
  auto frames = g.join(token);
  ASSERT_EQ(frames.size(), 2u) << g.log().all();
  EXPECT_EQ(frames[1], error_frame("registration_protocol_error",
                                   "registration protocol failed: the device file could not be "
                                   "written"));
  EXPECT_EQ(g.log().count({"ERROR the enrolled device could not be written to its file"}), 1u);
  // The grant the backend issued stays in memory, to be stored again.
  EXPECT_EQ(g.record().machine_enrollment_id, enrolled);
  EXPECT_EQ(g.record().tenant_id, "tenant-e");
  EXPECT_TRUE(g.h().rt->device->not_persisted());
}

TEST(RuntimeTokenJoin, GatewayMoves) {
  GatewayFixture g;
  g.change([](device::DeviceRecord& r) { r.gateway_locked = true; });
  auto frames = g.join("token", "ws://other.example:8443", 0u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], error_frame("invalid_gateway",
                                   "invalid registration gateway: gateway was fixed during "
                                   "installation"));
  g.change([](device::DeviceRecord& r) { r.gateway_locked = false; });

  // In machine mode only an administrator of the machine moves the gateway,
  // with an authorization that holds the administrator right: a window of
  // root, or of a member of the administrators' group, is no consent.
  const std::string approved(64, 'a');
  const fs::path root = g.h().dir / "root";
  pelm_base::paths::set_test_root(root);
  struct Reset {
    ~Reset() { pelm_base::paths::set_test_root({}); }
  } reset;
  {
    const fs::path store = pelm_base::paths::system(pelm_base::paths::kHostAdminAuthorizations);
    fs::create_directories(store);
    ::chmod(store.c_str(), 0700);
    std::ofstream(store / approved) << (::time(nullptr) + 3600) << "\n";
    ::chmod((store / approved).c_str(), 0600);
  }
  for (const std::optional<std::uint32_t> uid :
       {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(59999),
        std::optional<std::uint32_t>(0)}) {
    for (const std::string& authorization :
         {std::string(), std::string(64, 'b'), approved.substr(1)}) {
      frames = g.join("token", "ws://other.example:8443", uid, authorization);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[1], error_frame("not_authorized",
                                       "registration backend rejected the request "
                                       "(not_authorized): An administrator of this computer "
                                       "has to approve the change."));
    }
  }
  EXPECT_EQ(g.record().gateway_url, g.dev->gateway_url());

  // A store that fails leaves the record as the file has it.
  g.enroll();
  const auto before = g.record();
  device::testing::fail_next(device::testing::FailPoint::rename);
  frames = g.join("token", "ws://other.example:8443", 0u, approved);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], error_frame("registration_protocol_error",
                                   "registration protocol failed: registration input could not "
                                   "be saved"));
  EXPECT_TRUE(g.record() == before);

  // An administrator's move: the enrolment goes, the token waits for the
  // restart, and the loop is told.
  auto ticket = g.h().rt->gateway_changed.ticket();
  frames = g.join("token-for-there", "ws://other.example:8443", 59999u, approved);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], kProgressToken);
  const auto moved = g.record();
  EXPECT_EQ(moved.gateway_url, "ws://other.example:8443");
  EXPECT_FALSE(moved.enrolled());
  EXPECT_TRUE(moved.machine_credential.empty());
  EXPECT_EQ(moved.computer_id, "");
  EXPECT_EQ(moved.registration_token.expose(), "token-for-there");
  EXPECT_EQ(g.log().count(
                {"INFO registration gateway changed", "gateway_url=\"ws://other.example:8443\""}),
            1u);
  auto fired = g.h().block_on(async::timeout(2s, ticket.wait()));
  EXPECT_TRUE(fired);
  auto stored = device::load_existing_blocking(g.h().dir / "device.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->gateway_url, "ws://other.example:8443");
}

// -- the answer to a join request --------------------------------------------------------

struct AnswerFixture : GatewayFixture {
  FakeAgent launcher;
  AnswerFixture() {
    enroll();
    launcher = h().attach_agent(f->generation, "launcher");
  }
  void online() {
    auto client = rest::RestClient::create(*h().rt->config);
    if (!client) throw std::runtime_error(client.error());
    auto handle = std::make_shared<const rest::BackendRest>(client->base(), client->client(),
                                                            SecretString("control-token"));
    auto put = [](std::shared_ptr<runtime::ServiceRuntime> rt,
                  std::shared_ptr<const rest::BackendRest> handle) -> Task<void> {
      auto slot = co_await rt->rest->lock();
      *slot = std::move(handle);
    };
    h().block_on(put(h().rt, std::move(handle)));
  }
  void answer_with(unsigned status, const std::string& json) {
    script(R"({"path":"/v1/devices/self/join","status":)" + std::to_string(status) + R"(,"json":)" +
           json + "}");
  }
  std::vector<std::string> answer(bool accept, std::string tenant_name = "Acme") {
    gate::PendingJoin join;
    join.request_id = "join-7";
    join.operator_name = "Olga";
    join.tenant_name = std::move(tenant_name);
    auto handle = *h().block_on(h().rt->agent_handle(launcher.key));
    h().block_on(h().rt->answer_join(handle, std::move(join), accept));
    return drain_frames(launcher);
  }
  std::string accepted_json(const std::string& tenant, const std::string& enrollment) {
    return R"({"status":"accepted","tenant_id":")" + tenant + R"(","machine_enrollment_id":")" +
           enrollment + R"("})";
  }
};

TEST(RuntimeJoinAnswer, DeclinesAndAnswersWhileOffline) {
  AnswerFixture a;
  EXPECT_TRUE(a.answer(false).empty());
  EXPECT_EQ(a.log().count({"INFO join request declined at the device while offline; it expires "
                           "on the backend",
                           "request_id=\"join-7\""}),
            1u);
  auto frames = a.answer(true);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], error_frame("backend_unreachable",
                                   "registration transport failed: the device is offline"));
  EXPECT_EQ(a.dev->requests(0, "&path=/v1/devices/self/join").if_array()->size(), 0u);

  a.online();
  a.answer_with(200, R"({"status":"declined","tenant_id":null,"machine_enrollment_id":"x"})");
  EXPECT_TRUE(a.answer(false).empty());
  auto calls = a.dev->requests(0, "&path=/v1/devices/self/join");
  ASSERT_EQ(calls.if_array()->size(), 1u);
  EXPECT_EQ(field(calls.if_array()->at(0), "body"), R"({"request_id":"join-7","accept":false})");
  a.answer_with(500, R"({"status":"internal","error":"down"})");
  EXPECT_TRUE(a.answer(false).empty());
  EXPECT_EQ(a.log().count({"WARN failed to decline the join request"}), 1u) << a.log().all();
  EXPECT_EQ(a.log().count({"INFO join request declined at the device", "request_id"}), 3u);
}

TEST(RuntimeJoinAnswer, AcceptedAnswersAreCheckedAndStored) {
  AnswerFixture a;
  a.online();
  const std::string me = a.record().machine_enrollment_id;

  struct Refusal {
    unsigned status;
    std::string json;
    std::string frame;
  };
  const std::vector<Refusal> refusals{
      {200, a.accepted_json("", me),
       error_frame("registration_protocol_error",
                   "registration protocol failed: backend returned an invalid join answer")},
      {200, R"({"status":"pending","tenant_id":"t","machine_enrollment_id":")" + me + R"("})",
       error_frame("registration_protocol_error",
                   "registration protocol failed: backend returned an invalid join answer")},
      {200, a.accepted_json("t", "11111111-2222-4333-8444-555555555555"),
       error_frame("registration_protocol_error",
                   "registration protocol failed: backend answered for another device")},
      {409, R"({"status":"join_already_answered","error":"answered"})", ""},
  };
  for (const auto& r : refusals) {
    a.answer_with(r.status, r.json);
    auto frames = a.answer(true);
    ASSERT_EQ(frames.size(), 2u) << r.json;
    EXPECT_EQ(frames[0], kProgressJoin);
    if (r.frame.empty()) {
      EXPECT_NE(frames[1].find(R"("code":"join_already_answered")"), std::string::npos)
          << frames[1];
    } else {
      EXPECT_EQ(frames[1], r.frame) << r.json;
    }
    EXPECT_EQ(a.record().tenant_id, "");
  }
  EXPECT_EQ(a.log().count({"WARN the join request failed", "request_id=\"join-7\""}), 1u);
  EXPECT_EQ(a.log().count({"WARN the join answer names another device"}), 1u);

  // A tenant that could not be stored is not reported as joined.
  a.answer_with(200, a.accepted_json("tenant-j", me));
  device::testing::fail_next(device::testing::FailPoint::rename);
  auto frames = a.answer(true);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], error_frame("registration_protocol_error",
                                   "registration protocol failed: the device file could not be "
                                   "written"));
  EXPECT_EQ(a.record().tenant_id, "");
  EXPECT_EQ(a.log().count({"WARN the joined device's tenant could not be written to its file"}),
            1u);
  EXPECT_EQ(a.log().count({"device joined a tenant"}), 0u);

  // Stored: the tenant name is cut to 256 bytes at a character boundary.
  a.answer_with(200, a.accepted_json("tenant-j", me));
  const std::string name = std::string(255, 'n') + "\xC3\xA9" + std::string(43, 'n');
  frames = a.answer(true, name);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], kAccepted);
  const auto joined = a.record();
  EXPECT_EQ(joined.tenant_id, "tenant-j");
  EXPECT_EQ(joined.tenant_name, std::string(255, 'n'));
  EXPECT_EQ(a.log().count({"INFO device joined a tenant", "tenant_id=\"tenant-j\""}), 1u);
  auto stored = device::load_existing_blocking(a.h().dir / "device.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tenant_id, "tenant-j");
}

}  // namespace
}  // namespace pelm_service::runtime_testing
