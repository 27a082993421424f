// The launcher's whole life in agent mode against a scripted service on a
// real socket: connect, hello, bootstrap, a consent prompt shown and
// answered, then the service going away ends the launcher with 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pelm-agent/src/ui/launcher.hpp"
#include "pelm-agent/src/ui/permissions.hpp"
#include "pelm-agent/src/ui/registration.hpp"
#include "pelm-agent/tests/ui/ui_fakes.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"

namespace pelm_agent::ui::launcher {
namespace {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
using namespace std::chrono_literals;
using framing::LocalListener;
using framing::LocalStream;

struct Script {
  std::string path;
  testing::PlainLoop* loop = nullptr;
  testing::FakeLauncherWindow* window = nullptr;
  std::vector<std::string> seen;
  bool answered = false;
};

link::Task<void> write_text(LocalStream& s, std::string text) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size());
  (void)co_await framing::write_frame(s, bytes, 8192);
}

link::Task<void> serve(Script& script, std::promise<void>& bound) {
  const auto ex = co_await async::current_executor;
  auto listener = LocalListener::bind(ex, script.path);
  bound.set_value();
  if (!listener) co_return;
  auto accepted = co_await listener->accept();
  if (!accepted) co_return;
  LocalStream s = std::move(*accepted);
  auto hello = co_await framing::read_frame_body(s, 8192);
  if (!hello) co_return;
  script.seen.emplace_back(hello->begin(), hello->end());
  co_await write_text(
      s, R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-1"})");
  co_await write_text(
      s,
      R"({"type":"device_state","protocol_version":3,"mode":"installed","online":true,"computer_id":"123456789"})");
  co_await write_text(
      s,
      R"({"type":"consent_request","protocol_version":3,"request_id":"req-1","operator_name":"Ann","tenant_name":"Acme","timeout_ms":60000})");
  // Press Allow once the window shows the prompt (on the UI thread).
  auto pressed = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 400 && !pressed->load(); ++i) {
    testing::FakeLauncherWindow* w = script.window;
    script.loop->post([w, pressed] {
      if (w->kind == 1 && w->shown && !pressed->exchange(true)) w->cb.accept_prompt();
    });
    co_await async::sleep(25ms);
  }
  for (int i = 0; i < 20; ++i) {
    auto next = framing::read_frame_body(s, 8192);
    auto frame = co_await async::timeout(2s, std::move(next));
    if (!frame || !*frame) break;
    script.seen.emplace_back((*frame)->begin(), (*frame)->end());
    if (script.seen.back().find("consent_reply") != std::string::npos) {
      script.answered = true;
      break;
    }
  }
  s.close();
}

TEST(LauncherRun, ConsentPromptRoadAndSupervisedExit) {
  auto log = testing::LogCapture::install();
  char dir_template[] = "/tmp/zedeviv-ui-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  Script script;
  script.path = (dir / "service.sock").string();
  auto platform = std::make_shared<testing::FakePlatform>();

  std::promise<void> bound;
  auto bound_future = bound.get_future();
  std::thread service([&] {
    async::Runtime rt(async::RuntimeOptions::current_thread("fake-service"));
    rt.block_on(serve(script, bound));
  });
  bound_future.wait();

  RunOptions options;
  options.platform = platform;
  options.watch_sigterm = false;
  options.create_ui = [&]() -> std::expected<LauncherUi, std::string> {
    auto loop = std::make_unique<testing::PlainLoop>();
    auto window = std::make_unique<testing::FakeLauncherWindow>();
    script.loop = loop.get();
    script.window = window.get();
    return LauncherUi{std::move(loop), std::move(window)};
  };
  const int status =
      run(LinkConfig{script.path, "inst", "macos:cgs:257", "gen-1", "launcher", 10000},
          std::move(options));
  service.join();
  std::filesystem::remove_all(dir);

  EXPECT_EQ(status, 0);
  ASSERT_FALSE(script.seen.empty());
  EXPECT_EQ(
      script.seen[0],
      R"({"type":"agent_hello","protocol_version":3,"build_id":"pelm-agent-rs/0.2.0","capabilities":[]})");
  EXPECT_TRUE(script.answered);
  EXPECT_EQ(script.seen.back(),
            R"({"type":"consent_reply","protocol_version":3,"request_id":"req-1","accept":true})");
  EXPECT_EQ(log->count("authenticated launcher IPC was lost; exiting for supervised relaunch"), 1u);
  EXPECT_EQ(log->count("macOS launcher agent session context: cgs_session=257"), 1u);
}

TEST(LauncherRun, RefusesToStartOutsideItsSessionOrWithoutAWindow) {
  auto log = testing::LogCapture::install();
  auto platform = std::make_shared<testing::FakePlatform>();
  platform->in_session = false;
  RunOptions options;
  options.platform = platform;
  EXPECT_EQ(run(LinkConfig{"/x", "i", "macos:cgs:1", "g", "launcher", 1000}, options), 1);
  EXPECT_EQ(
      log->count("refusing to start the macOS launcher UI outside its requested Aqua session"), 1u);
  EXPECT_EQ(run(LinkConfig{"/x", "i", "macos:cgs:1", "g", "rc", 1000}, options), 1);
  platform->in_session = true;
  EXPECT_EQ(run(LinkConfig{"/x", "i", "macos:cgs:1", "g", "launcher", 1000}, options), 1);
  EXPECT_EQ(
      log->count("launcher window creation failed error=the launcher window is not built yet"), 1u);
}

// An event loop that fails is logged by each role, which then shuts down in
// order and ends with 0 (its windows hidden, its link stopped).
TEST(RoleRun, AnEventLoopThatFailsIsLoggedAndTheRoleEndsInOrder) {
  auto log = testing::LogCapture::install();
  auto platform = std::make_shared<testing::FakePlatform>();
  // A loop that fails with `why` as soon as it runs.
  auto failing = [](const std::string& why) {
    auto loop = std::make_unique<testing::PlainLoop>();
    loop->fail_next_run = why;
    testing::PlainLoop* raw = loop.get();
    raw->post([raw] { raw->quit(); });
    return loop;
  };
  const link::RoleConfig nowhere{
      "/nonexistent/service.sock", "inst", "macos:cgs:257", "gen-1", "", 1000};

  RunOptions launcher;
  launcher.platform = platform;
  launcher.watch_sigterm = false;
  launcher.create_ui = [&]() -> std::expected<LauncherUi, std::string> {
    return LauncherUi{failing("the display went away"),
                      std::make_unique<testing::FakeLauncherWindow>()};
  };
  link::RoleConfig config = nowhere;
  config.role = "launcher";
  EXPECT_EQ(run(config, std::move(launcher)), 0);
  EXPECT_EQ(log->count("launcher event loop failed error=the display went away"), 1u);

  permissions::RunOptions permissions;
  permissions.platform = platform;
  permissions.watch_sigterm = false;
  permissions.create_ui = [&]() -> std::expected<PermissionsUi, std::string> {
    return PermissionsUi{failing("the display went away"),
                         std::make_unique<testing::FakePermissionsWindow>()};
  };
  config.role = "permissions";
  EXPECT_EQ(permissions::run(config, std::move(permissions)), 0);
  EXPECT_EQ(log->count("permissions event loop failed error=the display went away"), 1u);

  registration::RunOptions registration;
  registration.platform = platform;
  registration.watch_sigterm = false;
  registration.create_ui = [&]() -> std::expected<RegistrationUi, std::string> {
    return RegistrationUi{failing("the display went away"),
                          std::make_unique<testing::FakeRegistrationWindow>()};
  };
  config.role = "registration";
  EXPECT_EQ(registration::run(config, std::move(registration)), 0);
  EXPECT_EQ(log->count("registration event loop failed error=the display went away"), 1u);
}

}  // namespace
}  // namespace pelm_agent::ui::launcher
