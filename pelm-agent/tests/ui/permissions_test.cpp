#include "pelm-agent/src/ui/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pelm-agent/tests/ui/ui_fakes.hpp"

namespace pelm_agent::ui::permissions {
namespace {

using namespace std::chrono_literals;
using testing::FakePermissionsWindow;
using testing::FakePlatform;
using testing::PlainLoop;

constexpr const char* kAccept =
    R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-1"})";

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    c = std::make_shared<Controller>(
        platform, ui,
        link::RoleConfig{"/nowhere", "inst", "macos:cgs:257", "gen-1", "permissions", 5000});
    c->set_window(window, std::this_thread::get_id());
    window->set_callbacks(c->callbacks());
    window->set_close_requested([this] {
      c->hide_window();
      return CloseAnswer::hide;
    });
    auto [tx, r] = pelm_base::async::unbounded_channel<link::Frame>();
    rx.emplace(std::move(r));
    c->install_sender(tx);
  }
  bool feed(std::string_view text) {
    return c->handle_message(authenticated, link::Clock::now() + 60s, text);
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (;;) {
      auto f = rx->try_recv();
      if (!f) break;
      out.emplace_back(f->begin(), f->end());
    }
    return out;
  }
  void grants(bool screen, bool accessibility) {
    platform->set([&](FakePlatform& p) {
      p.screen = screen;
      p.accessibility = accessibility;
    });
  }
  // One timer tick, then the UI thread's share of it.
  void tick() {
    c->send_permission_state();
    loop.drain();
  }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  PlainLoop loop;
  std::shared_ptr<UiHandle> ui = std::make_shared<UiHandle>(&loop);
  std::shared_ptr<FakePermissionsWindow> window = std::make_shared<FakePermissionsWindow>();
  std::shared_ptr<Controller> c;
  std::optional<pelm_base::async::Receiver<link::Frame>> rx;
  bool authenticated = false;
};

TEST(PermissionTexts, OnePerCombination) {
  EXPECT_EQ(status_text(true, true), "Permissions are enabled. Remote control is ready.");
  EXPECT_EQ(status_text(true, false), "Accessibility access is still required for remote control.");
  EXPECT_EQ(status_text(false, true), "Screen Recording access is still required.");
  EXPECT_EQ(status_text(false, false), "Screen Recording and Accessibility are required.");
}

TEST_F(Permissions, FirstReportAfterAcceptanceShowsWhatIsMissing) {
  grants(true, false);
  ASSERT_TRUE(feed(kAccept));
  loop.drain();
  EXPECT_EQ(
      sent(),
      std::vector<std::string>{
          R"({"type":"permission_state","protocol_version":3,"screen_recording":true,"accessibility":false,"restart_required":false})"});
  EXPECT_TRUE(window->known);
  EXPECT_EQ(window->status, "Accessibility access is still required for remote control.");
  EXPECT_TRUE(window->shown);
  // Nothing changed: nothing sent, nothing shown again.
  const int shows = window->shows;
  tick();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(window->shows, shows);
  // Granted: reported and hidden.
  grants(true, true);
  tick();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_FALSE(window->shown);
  // Revoked after being complete: shown again.
  grants(false, true);
  tick();
  EXPECT_TRUE(window->shown);
  EXPECT_EQ(window->status, "Screen Recording access is still required.");
}

// Input and the accessibility queries are told apart: the service hears
// of input (what it gates with the report), the window shows both, and a
// change of the queries alone reaches the window without a report.
TEST_F(Permissions, TheWindowShowsTheQueriesBesideTheInputItReports) {
  grants(true, true);
  platform->set([](FakePlatform& p) { p.queries = false; });
  ASSERT_TRUE(feed(kAccept));
  loop.drain();
  EXPECT_EQ(
      sent(),
      std::vector<std::string>{
          R"({"type":"permission_state","protocol_version":3,"screen_recording":true,"accessibility":true,"restart_required":false})"});
  EXPECT_TRUE(window->accessibility);
  EXPECT_FALSE(window->queries);
  platform->set([](FakePlatform& p) { p.queries = true; });
  tick();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(window->queries);
}

TEST_F(Permissions, LaterKeepsTheWindowAwayUntilAskedAgain) {
  grants(false, false);
  ASSERT_TRUE(feed(kAccept));
  loop.drain();
  ASSERT_TRUE(window->shown);
  window->cb.later();
  loop.drain();
  EXPECT_FALSE(window->shown);
  grants(true, false);  // a change while a grant is still missing
  tick();
  EXPECT_FALSE(window->shown);
  ASSERT_TRUE(feed(R"({"type":"show_permissions","protocol_version":3})"));
  loop.drain();
  EXPECT_TRUE(window->shown);
  EXPECT_FALSE(feed(R"({"type":"show_permissions","protocol_version":2})"));
  EXPECT_TRUE(feed(R"({"type":"pong","protocol_version":3})"));
}

TEST_F(Permissions, LeavingTheConsoleHidesAndReturningShows) {
  grants(false, true);
  ASSERT_TRUE(feed(kAccept));
  loop.drain();
  ASSERT_TRUE(window->shown);
  (void)sent();
  platform->set([](FakePlatform& p) { p.in_session = false; });
  grants(false, false);
  tick();
  EXPECT_FALSE(window->shown);
  EXPECT_TRUE(sent().empty());
  platform->set([](FakePlatform& p) { p.in_session = true; });
  tick();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(window->shown);
}

TEST_F(Permissions, AStaleShowLosesToALaterHide) {
  grants(false, false);
  ASSERT_TRUE(feed(kAccept));  // a show is posted...
  c->hide_window();            // ...and a hide after it
  loop.drain();
  EXPECT_EQ(window->shows, 0);
  EXPECT_FALSE(window->shown);
}

TEST_F(Permissions, ActionsNeedTheLinkAndTheSession) {
  window->cb.request_accessibility();
  EXPECT_TRUE(platform->requests.empty());
  grants(true, false);
  ASSERT_TRUE(feed(kAccept));
  (void)sent();
  platform->set([](FakePlatform& p) { p.grant_on_request = true; });
  window->cb.request_accessibility();
  EXPECT_EQ(platform->requests, std::vector<std::string>{"accessibility"});
  // The grant given in the dialog is reported at once.
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("accessibility":true)"), std::string::npos);
  window->cb.open_screen_recording_settings();
  EXPECT_EQ(platform->panes.back(),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  platform->set([](FakePlatform& p) { p.in_session = false; });
  window->cb.open_accessibility_settings();
  EXPECT_EQ(platform->panes.size(), 1u);
}

TEST_F(Permissions, BeforeAcceptanceEveryOtherMessageIsAViolation) {
  EXPECT_FALSE(feed(R"({"type":"show_permissions","protocol_version":3})"));
  EXPECT_FALSE(feed("not json"));
}

}  // namespace
}  // namespace pelm_agent::ui::permissions
