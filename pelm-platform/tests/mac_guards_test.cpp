// Permissions and their session rule, the power guards' log lines, and the
// administrator authorization over the scripted prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/logind/session_facts.hpp"
#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/stores/admin_authorizations/admin_authority.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/fixture_prompt.hpp"
#include "linux-host/test_doubles/fixture_session_facts.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-platform/src/mac/authorization.hpp"
#include "pelm-platform/src/mac/permissions.hpp"
#include "pelm-platform/src/mac/power.hpp"
#include "pelm-platform/src/mac/session_context.hpp"
#include "pelm-platform/tests/log_lines.hpp"

namespace {

namespace facts = linux_host::session_facts;
namespace imp = pelm_platform::mac::imp;
using pelm_platform::mac::SessionContext;

facts::SessionRow console_row(bool on_console) {
  return facts::SessionRow{
      {"kCGSSessionIDKey", std::int64_t{257}},    {"kCGSSessionUserIDKey", std::int64_t{501}},
      {"kCGSSessionAuditIDKey", std::int64_t{7}}, {"kCGSSessionOnConsoleKey", on_console},
      {"kCGSessionLoginDoneKey", true},
  };
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    pelm_test::LogLines::get().clear();
    facts_ = std::make_shared<facts::FixtureSessionFacts>(facts::FixtureSessionFacts::Values{
        .euid = 501, .audit_session = 7, .current = console_row(true)});
    linux_host::session::replace_for_tests([&](auto& f) { f.session_facts = facts_; });
    imp::set_launch_context_for_tests(std::nullopt);
    store_ = std::make_shared<facts::FixturePermissions>(
        facts::FixturePermissions::Values{.screen_recording = false,
                                          .accessibility = false,
                                          .screen_recording_request_grants = true,
                                          .accessibility_request_grants = false});
    linux_host::session::replace_for_tests([&](auto& f) { f.permissions = store_; });
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) {
      f.session_facts = nullptr;
      f.permissions = nullptr;
    });
    imp::set_launch_context_for_tests(std::nullopt);
  }
  std::shared_ptr<facts::FixtureSessionFacts> facts_;
  std::shared_ptr<facts::FixturePermissions> store_;
};

TEST_F(Permissions, RequestsInTheConsoleSession) {
  auto& log = pelm_test::LogLines::get();
  EXPECT_FALSE(imp::ensure_screen_capture_permission());
  EXPECT_TRUE(
      log.has("macOS Screen Recording permission is not granted; the service-managed "
              "permissions UI handles access requests"));
  EXPECT_EQ(store_->record().screen_recording_requests, 0) << "the check never asks";
  EXPECT_TRUE(imp::request_screen_recording_permission());
  EXPECT_TRUE(log.has("requesting macOS Screen Recording permission from the permissions window"));
  EXPECT_TRUE(imp::ensure_screen_capture_permission());

  EXPECT_FALSE(imp::request_accessibility_permission());
  EXPECT_EQ(store_->record().accessibility_prompts, 1);
  EXPECT_TRUE(
      log.has("macOS Accessibility permission is pending; allow PelmAgent in System "
              "Settings > Privacy & Security > Accessibility"));

  EXPECT_TRUE(imp::open_privacy_pane(imp::kScreenCapturePane));
  EXPECT_EQ(store_->record().urls, std::vector<std::string>{std::string(imp::kScreenCapturePane)});
  store_->set({.open_url_result = false});
  EXPECT_FALSE(imp::open_privacy_pane(imp::kAccessibilityPane));
  EXPECT_TRUE(log.has("macOS could not open the requested Privacy & Security pane"));
  EXPECT_TRUE(imp::permission_ui_session_matches("macos:uid:501"));
}

TEST_F(Permissions, RefusedOffTheConsole) {
  (void)imp::launch_context();  // launched on the console
  facts_->set({.euid = 501, .audit_session = 7, .current = console_row(false)});
  auto& log = pelm_test::LogLines::get();
  EXPECT_FALSE(imp::request_screen_recording_permission());
  EXPECT_FALSE(imp::request_accessibility_permission());
  EXPECT_FALSE(imp::open_privacy_pane(imp::kAccessibilityPane));
  EXPECT_TRUE(log.has(
      "refusing to request Screen Recording permission outside an on-console Aqua session"));
  EXPECT_TRUE(
      log.has("refusing to request Accessibility permission outside an on-console Aqua session"));
  EXPECT_TRUE(
      log.has("refusing to open macOS privacy settings outside an on-console Aqua session"));
  EXPECT_TRUE(store_->record().urls.empty());
  EXPECT_EQ(store_->record().screen_recording_requests, 0);
  EXPECT_FALSE(imp::permission_ui_session_matches("macos:cgs:257"));
}

TEST_F(Permissions, TheLoginWindowWordsItsScreenRecordingMessage) {
  imp::set_launch_context_for_tests(SessionContext{300, 55, 88, true, false, true, true, true});
  EXPECT_FALSE(imp::ensure_screen_capture_permission());
  EXPECT_TRUE(pelm_test::LogLines::get().has(
      "macOS LoginWindow Screen Recording permission is not granted to the direct PelmAgent "
      "identity"));
}

TEST_F(Permissions, ApplicationOperationsActOnlyOnTheMainThread) {
  ASSERT_TRUE(imp::on_main_thread());
  imp::set_dock_icon_visible(true);
  EXPECT_EQ(imp::appkit_record().activation_policy, 0);
  imp::set_permissions_window_foreground(false);
  EXPECT_EQ(imp::appkit_record().activation_policy, 1);
  const int activations = imp::appkit_record().activations;
  imp::set_permissions_window_foreground(true);
  EXPECT_EQ(imp::appkit_record().activations, activations + 1);
  std::thread([] {
    imp::set_dock_icon_visible(true);
    imp::activate_running_instances();
  }).join();
  EXPECT_EQ(imp::appkit_record().activation_policy, 0);
  EXPECT_EQ(imp::appkit_record().instance_activations, 0) << "not on the main thread";
  EXPECT_FALSE(imp::application_is_active());
}

TEST(PowerGuards, LogLinesAndAssertionLifetime) {
  auto& log = pelm_test::LogLines::get();
  log.clear();
  { imp::AppNapActivity activity; }
  EXPECT_TRUE(log.has("macOS App Nap prevention activity acquired"));
  EXPECT_TRUE(log.has("macOS App Nap prevention activity released"));

  auto power = std::make_shared<linux_host::power::FixturePower>();
  linux_host::session::replace_for_tests([&](auto& f) { f.power = power; });
  {
    imp::DisplayPower guard;
    EXPECT_NE(guard.assertion_id(), 0u);
    EXPECT_EQ(power->held(), 1u) << "the wake's own assertion is released at once";
    const auto calls = power->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(calls[0].name, "ZedeVIV remote-control screen capture");
    EXPECT_EQ(calls[0].level, 255u);
    EXPECT_EQ(calls[1].name, "ZedeVIV remote-control connection");
    EXPECT_EQ(calls[2].op, "release");
  }
  EXPECT_EQ(power->held(), 0u);
  EXPECT_TRUE(log.has("macOS display sleep assertion acquired"));

  log.clear();
  power = std::make_shared<linux_host::power::FixturePower>(
      linux_host::power::FixturePower::Script{.create_result = -536870212, .activity_result = 3});
  linux_host::session::replace_for_tests([&](auto& f) { f.power = power; });
  { imp::DisplayPower guard; }
  EXPECT_TRUE(log.has("macOS display sleep assertion failed error=-536870212"));
  EXPECT_TRUE(log.has("macOS display wake request failed error=3"));
  EXPECT_EQ(power->calls().size(), 2u) << "nothing to release";
  linux_host::session::replace_for_tests([&](auto& f) { f.power = nullptr; });
}

class Authorization : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the store of authorizations is root's";
    char tmpl[] = "/tmp/pelm-auth-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    pelm_base::paths::set_test_root(root_);
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) { f.admin_prompt = nullptr; });
    if (!root_.empty()) {
      pelm_base::paths::set_test_root({});
      std::filesystem::remove_all(root_);
    }
  }
  std::shared_ptr<linux_host::admin_prompt::FixturePrompt> use(
      linux_host::admin_prompt::FixtureScript script) {
    auto p = std::make_shared<linux_host::admin_prompt::FixturePrompt>(std::move(script));
    linux_host::session::replace_for_tests([&](auto& f) { f.admin_prompt = p; });
    return p;
  }
  std::filesystem::path root_;
};

TEST_F(Authorization, AGrantedRightExportsAFormTheServiceAccepts) {
  auto prompt = use(linux_host::admin_prompt::FixtureScript::approve());
  using pelm_platform::mac::authorization::AdminAuthorization;
  // A store that others can list (as earlier versions made it) shows every
  // live form by name: registering closes it to root alone.
  const auto store = pelm_base::paths::system(pelm_base::paths::kHostAdminAuthorizations);
  std::filesystem::create_directories(store);
  ::chmod(store.c_str(), 0755);
  {
    auto auth =
        AdminAuthorization::acquire("ZedeVIV wants to change unattended access to this Mac.");
    ASSERT_TRUE(auth) << auth.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto form = auth->external_form();
    ASSERT_TRUE(form);
    ASSERT_EQ(form->size(), 64u);
    EXPECT_EQ(form->find_first_not_of("0123456789abcdef"), std::string::npos);
    linux_host::admin::ExternalForm bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::stoi(form->substr(2 * i, 2), nullptr, 16));
    }
    linux_host::admin::TokenStoreAuthority service;
    EXPECT_TRUE(service.holds_admin_right(bytes));
    const auto record = prompt->record();
    ASSERT_EQ(record.rights.size(), 1u);
    EXPECT_EQ(record.rights[0].name, "system.privilege.admin");
    EXPECT_EQ(record.rights[0].prompt, "ZedeVIV wants to change unattended access to this Mac.");
    EXPECT_EQ(record.rights[0].flags, 19u);
    EXPECT_EQ(record.freed, 0);
  }
  EXPECT_EQ(prompt->record().freed_destroying_rights, 1) << "freed with its rights";
}

TEST_F(Authorization, CancelAndFailureFreeTheReference) {
  using pelm_platform::mac::authorization::AdminAuthorization;
  using pelm_platform::mac::authorization::AuthorizationError;
  auto cancel = use(linux_host::admin_prompt::FixtureScript::cancel());
  auto a = AdminAuthorization::acquire("p");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), AuthorizationError::cancelled());
  EXPECT_EQ(cancel->record().freed_destroying_rights, 1);
  auto deny = use(linux_host::admin_prompt::FixtureScript::deny());
  auto b = AdminAuthorization::acquire("p");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), AuthorizationError::failed(linux_host::admin_prompt::kStatusDenied));
  EXPECT_EQ(b.error().to_string(), "failed with status -60005");
  EXPECT_EQ(deny->record().freed_destroying_rights, 1);
}

}  // namespace
