// Requests from the launcher window: unattended access (administrator
// check, hashing, store with rollback) and the install of the machine
// service with the hand-over of the device identity.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_prompt.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/install/handover.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/runtime/handover.hpp"
#include "pelm-service/tests/runtime_windows_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

namespace fs = std::filesystem;
namespace prompt = linux_host::admin_prompt;
using pelm_base::secret::SecretString;
using pelm_base::test_support::DevBackend;

constexpr std::string_view kApproved =
    "00000000000000000000000000000000000000000000000000000000000000aa";

// Gives the harness's device record what a stored record needs.
void make_storable(RuntimeHarness& h, const std::string& gateway = "ws://127.0.0.1:9") {
  auto set = [](std::shared_ptr<device::SharedDevice> device,
                std::string gateway) -> Task<device::DeviceResult<void>> {
    auto record = co_await device->lock();
    record->hwid = "generated:6f1d6b0e-4f5c-4a3b-9a61-0c1f1e0a9b77";
    record->gateway_url = gateway;
    co_return co_await device->commit(record);
  };
  auto r = h.block_on(set(h.rt->device, gateway));
  if (!r) throw std::runtime_error(r.error().to_string());
}

std::string stored_hash(RuntimeHarness& h) {
  auto read = [](std::shared_ptr<device::SharedDevice> device) -> Task<std::string> {
    auto record = co_await device->lock();
    co_return std::string(record->unattended_hash.expose());
  };
  return h.block_on(read(h.rt->device));
}

struct UnattendedFixture : WindowFixture {
  FakeAgent window;
  fs::path root;

  explicit UnattendedFixture(RuntimeHarness::Options options = {})
      : WindowFixture(std::move(options)) {
    make_storable(h);
    window = h.attach_agent(generation, "launcher");
    maintain();
    // The administrator authorization store, with one approved token.
    root = h.dir / "root";
    pelm_base::paths::set_test_root(root);
    const fs::path store = pelm_base::paths::system(pelm_base::paths::kHostAdminAuthorizations);
    fs::create_directories(store);
    ::chmod(store.c_str(), 0700);
    const fs::path token = store / std::string(kApproved);
    std::ofstream(token) << (::time(nullptr) + 3600) << "\n";
    ::chmod(token.c_str(), 0600);
  }
  ~UnattendedFixture() { pelm_base::paths::set_test_root({}); }

  // The answer frame and the frames after it.
  std::vector<std::string> ask(std::string password, std::string authorization) {
    protocol::SetUnattended request;
    request.type = "set_unattended";
    request.protocol_version = 3;
    request.password = SecretString(password);
    request.authorization = SecretString(authorization);
    h.block_on(h.rt->set_unattended(handle_of(window), std::move(request)));
    return drain_frames(window);
  }
};

std::string result_frame(std::string_view status, std::string_view message) {
  return R"({"type":"unattended_result","protocol_version":3,"status":")" + std::string(status) +
         R"(","message":")" + std::string(message) + R"("})";
}

TEST(RuntimeUnattended, UserModeAnswersNotInstalled) {
  RuntimeHarness::Options options;
  options.parts.mode = mode::ServiceMode::User;
  UnattendedFixture f(std::move(options));
  auto frames = f.ask("long enough password", std::string(kApproved));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], result_frame("not_installed",
                                    "Install ZedeVIV on this computer to use unattended "
                                    "access."));
  EXPECT_EQ(stored_hash(f.h), "");
}

TEST(RuntimeUnattended, AuthorizationsThatAreNotApprovedAreRefused) {
  UnattendedFixture f;
  const std::string refused_message =
      "An administrator of this computer has to approve the change.";
  const std::vector<std::string> authorizations{
      std::string(kApproved).substr(1),            // 63 digits
      std::string(kApproved) + "0",                // 65 digits
      std::string(kApproved).substr(0, 63) + "g",  // not hexadecimal
      std::string(64, '1'),                        // not in the store
      "",
  };
  for (const auto& a : authorizations) {
    auto frames = f.ask("long enough password", a);
    ASSERT_FALSE(frames.empty()) << a;
    EXPECT_EQ(frames[0], result_frame("not_authorized", refused_message)) << a;
  }
  EXPECT_EQ(stored_hash(f.h), "");
}

TEST(RuntimeUnattended, PasswordsAreHashedStoredAndShown) {
  UnattendedFixture f;
  auto frames = f.ask("correct8", std::string(kApproved));
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], result_frame("ok", ""));
  // The answer is followed by the window's state, which now shows it.
  EXPECT_NE(frames[1].find(R"("unattended_enabled":true)"), std::string::npos) << frames[1];
  EXPECT_TRUE(stored_hash(f.h).starts_with("$argon2id$"));
  EXPECT_TRUE(f.h.rt->device->view().unattended_enabled);
  EXPECT_EQ(f.log->count({"INFO unattended access changed by an administrator of this machine",
                          "enabled=true"}),
            1u)
      << f.log->all();
  EXPECT_EQ(f.log->count({"INFO unattended access change answered", "status=\"ok\""}), 1u);

  // The hashing rule: 7 characters and 1025 bytes are refused.
  const std::string before = stored_hash(f.h);
  for (const std::string& pw : {std::string("short77"), std::string(1025, 'p')}) {
    frames = f.ask(pw, std::string(kApproved));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0],
              result_frame("invalid_password", "The password must be 8 characters or more."));
  }
  EXPECT_EQ(stored_hash(f.h), before);

  // An empty password turns it off.
  frames = f.ask("", std::string(kApproved));
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], result_frame("ok", ""));
  EXPECT_NE(frames[1].find(R"("unattended_enabled":false)"), std::string::npos);
  EXPECT_EQ(stored_hash(f.h), "");
  EXPECT_EQ(f.log->count({"INFO unattended access changed by an administrator of this machine",
                          "enabled=false"}),
            1u);
}

TEST(RuntimeUnattended, AFailedStoreRestoresThePreviousHash) {
  UnattendedFixture f;
  ASSERT_TRUE(f.h.block_on(f.h.rt->change_unattended(SecretString("$argon2id$v=19$previous"))));
  (void)drain_frames(f.window);
  f.h.block_on(f.h.rt->push_window_state());
  (void)drain_frames(f.window);

  device::testing::fail_next(device::testing::FailPoint::rename);
  auto frames = f.ask("a new password", std::string(kApproved));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], result_frame("failed", "The password could not be saved."));
  EXPECT_EQ(stored_hash(f.h), "$argon2id$v=19$previous");
  EXPECT_EQ(std::string(f.h.rt->device->unattended_hash().expose()), "$argon2id$v=19$previous");
  EXPECT_EQ(f.log->count({"WARN failed to persist the unattended access change"}), 1u)
      << f.log->all();
  EXPECT_EQ(f.log->count({"unattended access changed by an administrator"}), 1u);
  // A later change stores again (the file and the record agree).
  frames = f.ask("", std::string(kApproved));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], result_frame("ok", ""));
}

// -- install ---------------------------------------------------------------------------

std::string install_frame(std::string_view status, std::string_view message) {
  return R"({"type":"install_result","protocol_version":3,"status":")" + std::string(status) +
         R"(","message":")" + std::string(message) + R"("})";
}

TEST(RuntimeInstall, TheInstalledServiceDoesNotInstallItself) {
  UnattendedFixture f;
  f.h.block_on(f.h.rt->install(f.handle_of(f.window)));
  auto frames = drain_frames(f.window);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], install_frame("failed", "ZedeVIV is already installed on this computer."));
  EXPECT_FALSE(f.h.rt->install_running->load());
}

// A portable runtime enrolled at the development backend, with the
// administrator prompt scripted and the bundle given.
struct InstallFixture {
  std::unique_ptr<DevBackend> dev;
  std::unique_ptr<UnattendedFixture> f;
  std::shared_ptr<prompt::FixturePrompt> admin;

  explicit InstallFixture(prompt::FixtureScript script, bool enrolled = true) {
    dev = DevBackend::start({.insecure = true});
    RuntimeHarness::Options options;
    options.parts.mode = mode::ServiceMode::User;
    options.parts.config = config::ServiceConfig::defaults();
    options.parts.config.backend_control_url = dev->backend_control_url();
    options.parts.config.allow_insecure_ws = true;
    options.parts.config.agent_bootstrap_timeout_ms = 1000;
    f = std::make_unique<UnattendedFixture>(std::move(options));
    make_storable(f->h, dev->gateway_url());
    if (enrolled) enroll();
    use_prompt(std::move(script));
    runtime::testing::set_install_source([]() -> std::expected<fs::path, std::string> {
      return fs::path("/Applications/ZedeVIV.app");
    });
  }
  ~InstallFixture() {
    runtime::testing::set_install_source({});
    linux_host::session::replace_for_tests([&](auto& f) { f.admin_prompt = nullptr; });
  }
  void use_prompt(prompt::FixtureScript script) {
    admin = std::make_shared<prompt::FixturePrompt>(std::move(script));
    linux_host::session::replace_for_tests([&](auto& f) { f.admin_prompt = admin; });
  }
  void enroll() {
    auto client = registration::RegistrationClient::create(dev->gateway_url(), true,
                                                           std::chrono::seconds(15));
    if (!client) throw std::runtime_error(client.error().to_string());
    auto grant = f->h.block_on(
        registration::register_device(*client, "generated:6f1d6b0e-4f5c-4a3b-9a61-0c1f1e0a9b77",
                                      "0b5c3f2e-6a55-4d6f-9c1e-2f4a1b7c9d01", "portable"));
    if (!grant) throw std::runtime_error(grant.error().to_string());
    enrollment_id = grant->machine_enrollment_id;
    auto accept = [](std::shared_ptr<device::SharedDevice> device,
                     registration::EnrollmentGrant grant) -> Task<device::DeviceResult<void>> {
      auto record = co_await device->lock();
      record->accept(std::move(grant));
      co_return co_await device->commit(record);
    };
    auto stored = f->h.block_on(accept(f->h.rt->device, std::move(*grant)));
    if (!stored) throw std::runtime_error(stored.error().to_string());
  }
  fs::path handover_file() const { return f->h.dir / "handover.bin"; }
  std::size_t handover_requests(std::uint64_t since = 0) const {
    return dev->requests(since, "&path=/v1/devices/self/handover").if_array()->size();
  }
  void script(const std::string& json) { dev->control_json("POST", "/_control/script", json); }

  std::string enrollment_id;
};

TEST(RuntimeInstall, OneInstallAtATimeAndTheTakeOverWatch) {
  InstallFixture i(prompt::FixtureScript{.output = std::string("self-install: ok\n")});
  auto& f = *i.f;
  auto first = f.h.exec.spawn(f.h.rt->install(f.handle_of(f.window)));
  auto ok = f.window.next_frame(10000ms);
  ASSERT_TRUE(ok) << f.log->all();
  EXPECT_EQ(*ok, install_frame("ok", ""));
  EXPECT_TRUE(f.h.rt->install_running->load());
  EXPECT_EQ(f.log->count({"INFO install answered", "status=\"ok\""}), 1u);

  // The hand-over file waits for the installed service.
  auto handed = install::handover::read_handover_blocking(i.handover_file());
  ASSERT_TRUE(handed && *handed) << (handed ? "none" : handed.error().to_string());
  EXPECT_FALSE((*handed)->token.empty());
  EXPECT_EQ((*handed)->gateway_url, i.dev->gateway_url());
  EXPECT_TRUE((*handed)->allow_insecure_ws);
  struct stat st {};
  ASSERT_EQ(::stat(i.handover_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto record = i.admin->record();
  ASSERT_EQ(record.executions.size(), 1u);
  EXPECT_EQ(record.executions[0][1], "self-install");

  // A second press while the first waits.
  f.h.block_on(f.h.rt->install(f.handle_of(f.window)));
  auto busy = f.window.next_frame();
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, install_frame("failed", "The installation is already running."));

  // Ten minutes later the installed service has still not taken over.
  EXPECT_TRUE(f.window.idle());
  f.h.clock.advance(600s);
  auto late = f.window.next_frame(5000ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, install_frame("failed",
                                 "ZedeVIV was installed, but the installed service did not take "
                                 "over this computer's ID. Close this window and open ZedeVIV "
                                 "again."));
  EXPECT_FALSE(f.h.rt->install_running->load());
  EXPECT_EQ(f.log->count({"WARN the installed service did not take this device over"}), 1u);
  EXPECT_TRUE(first.blocking_join());
}

TEST(RuntimeInstall, HandOverOutcomes) {
  InstallFixture i(prompt::FixtureScript::cancel());
  auto& f = *i.f;
  auto hand_over = [&] { return f.h.block_on(f.h.rt->hand_over_and_elevate()); };
  using Pair = std::pair<std::string, std::string>;
  const std::string unreachable =
      "ZedeVIV could not be reached. Check the connection and try again.";

  // The person cancels the prompt: nothing of the hand-over stays.
  auto canceled = hand_over();
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, Pair("canceled", ""));
  EXPECT_FALSE(fs::exists(i.handover_file()));

  // The elevated install fails: the detail is cut to 512 bytes for the
  // window, the log keeps all of it.
  const std::string detail = std::string(590, 'd') + "-the-end";
  i.use_prompt(prompt::FixtureScript{.output = "self-install: failed: " + detail + "\n"});
  auto failed = hand_over();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->first, "failed");
  EXPECT_EQ(failed->second, "The installation failed: " + std::string(512, 'd'));
  EXPECT_EQ(f.log->count({"WARN the elevated install failed", "-the-end"}), 1u) << f.log->all();
  EXPECT_FALSE(fs::exists(i.handover_file()));

  // Gateway answers: a refused credential, tokens of 4097 bytes and of none.
  i.use_prompt(prompt::FixtureScript{.output = std::string("self-install: ok\n")});
  i.script(R"({"path":"/v1/devices/self/handover","status":401,)"
           R"("json":{"status":"enrollment_credential_invalid","error":"no"}})");
  auto refused = hand_over();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Pair("failed", unreachable));
  EXPECT_EQ(f.log->count({"WARN no hand-over token for the install",
                          "code=\"enrollment_credential_invalid\""}),
            1u)
      << f.log->all();
  for (const std::size_t size : {std::size_t{4097}, std::size_t{0}}) {
    i.script(R"({"path":"/v1/devices/self/handover","status":200,"json":{"handover_token":")" +
             std::string(size, 't') + R"("}})");
    auto invalid = hand_over();
    ASSERT_TRUE(invalid) << size;
    EXPECT_EQ(*invalid, Pair("failed", unreachable)) << size;
  }
  EXPECT_EQ(f.log->count({"WARN no hand-over token for the install",
                          "backend returned an invalid hand-over token"}),
            2u);
  EXPECT_FALSE(fs::exists(i.handover_file()));

  // A token of exactly 4096 bytes is taken.
  i.script(R"({"path":"/v1/devices/self/handover","status":200,"json":{"handover_token":")" +
           std::string(4096, 't') + R"("}})");
  auto installed = hand_over();
  EXPECT_FALSE(installed.has_value());
  auto handed = install::handover::read_handover_blocking(i.handover_file());
  ASSERT_TRUE(handed && *handed);
  EXPECT_EQ((*handed)->token.size(), 4096u);

  // The bundle cannot be found.
  runtime::testing::set_install_source([]() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("ZedeVIV is not running from its application bundle."));
  });
  auto no_bundle = hand_over();
  ASSERT_TRUE(no_bundle);
  EXPECT_EQ(*no_bundle, Pair("failed", "ZedeVIV is not running from its application bundle."));
}

TEST(RuntimeInstall, AnUnregisteredDeviceAsksNoGatewayAndMayTryAgain) {
  InstallFixture i(prompt::FixtureScript{.output = std::string("self-install: ok\n")}, false);
  auto& f = *i.f;
  const std::string message =
      "This computer is not registered with ZedeVIV yet. Try again in a moment.";
  for (int n = 0; n < 2; ++n) {
    f.h.block_on(f.h.rt->install(f.handle_of(f.window)));
    auto frame = f.window.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, install_frame("failed", message));
    EXPECT_FALSE(f.h.rt->install_running->load());
  }
  EXPECT_EQ(i.handover_requests(), 0u);
  EXPECT_TRUE(i.admin->record().executions.empty());
}

}  // namespace
}  // namespace pelm_service::runtime_testing
