#include "pelm-agent/src/ui/launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pelm-agent/tests/ui/ui_fakes.hpp"

namespace pelm_agent::ui::launcher {
namespace {

using namespace std::chrono_literals;
using launcher_state::Clock;
using launcher_state::Prompt;
using testing::FakeLauncherWindow;
using testing::FakePlatform;
using testing::PlainLoop;

constexpr const char* kAccept =
    R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-1"})";

std::string device(std::string extra) {
  return R"({"type":"device_state","protocol_version":3,"mode":"installed")" + extra + "}";
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override { make(false); }
  void make(bool exit_on_close) {
    ui = std::make_shared<UiHandle>(&loop);
    c = std::make_shared<Controller>(
        platform, ui, LinkConfig{"/nowhere", "inst", "macos:cgs:257", "gen-1", "launcher", 5000},
        exit_on_close);
    c->set_window(window, std::this_thread::get_id());
    window->set_close_requested([c = c] { return c->close_requested(); });
    window->set_callbacks(
        c->callbacks([this]() -> std::expected<std::unique_ptr<SettingsWindow>, std::string> {
          ++settings_created;
          struct Shown final : SettingsWindow {
            explicit Shown(int* n) : n(n) {}
            void show() override { ++*n; }
            int* n;
          };
          return std::make_unique<Shown>(&settings_shown);
        }));
    auto [tx, r] = pelm_base::async::unbounded_channel<link::Frame>();
    rx.emplace(std::move(r));
    c->install_sender(tx);
  }
  void accept() { ASSERT_TRUE(feed(kAccept)); }
  bool feed(std::string_view text) {
    return c->handle_message(authenticated, Clock::now() + 60s, text);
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
  LauncherState state() {
    return c->with_state([](LauncherState& s) { return s; });
  }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  PlainLoop loop;
  std::shared_ptr<UiHandle> ui;
  std::shared_ptr<FakeLauncherWindow> window = std::make_shared<FakeLauncherWindow>();
  std::shared_ptr<Controller> c;
  std::optional<pelm_base::async::Receiver<link::Frame>> rx;
  bool authenticated = false;
  int settings_created = 0;
  int settings_shown = 0;
};

TEST_F(Launcher, BootstrapRuleRefusesWhatComesBeforeOrBesideTheAcceptance) {
  struct Case {
    const char* name;
    std::string frame;
    bool accepted_before;
    Clock::duration deadline_in;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"device state first", device(""), false, 60s, false},
      {"wrong generation",
       R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-2"})",
       false, 60s, false},
      {"version 2",
       R"({"type":"bootstrap_accepted","protocol_version":2,"os_session_generation":"gen-1"})",
       false, 60s, false},
      {"at the deadline", kAccept, false, 0s, false},
      {"second acceptance", kAccept, true, 60s, false},
      {"not JSON", "hello", false, 60s, false},
      {"accepted", kAccept, false, 60s, true},
      {"unknown type after acceptance", R"({"type":"pong","protocol_version":3})", true, 60s, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    bool auth = k.accepted_before;
    EXPECT_EQ(c->handle_message(auth, Clock::now() + k.deadline_in, k.frame), k.keep);
  }
}

TEST_F(Launcher, PromptsQueueReplaceAndClose) {
  accept();
  const auto now = Clock::now();
  EXPECT_EQ(launcher_state::prompt_deadline(now, 3600000), now + 900s);
  EXPECT_EQ(launcher_state::prompt_deadline(now, 0), now);

  struct IdCase {
    std::string id;
    bool keep;
  };
  const std::vector<IdCase> ids = {{std::string(128, 'a'), true},
                                   {std::string(129, 'a'), false},
                                   {"a/b", false},
                                   {"a+b", false},
                                   {"a b", false},
                                   {"A-z_0.9", true}};
  for (const auto& k : ids) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(feed(R"({"type":"consent_request","protocol_version":3,"request_id":")" + k.id +
                   R"(","timeout_ms":60000})"),
              k.keep);
  }
  c->with_state([](LauncherState& s) { s.prompts.clear(); });
  ASSERT_TRUE(feed(
      R"({"type":"consent_request","protocol_version":3,"request_id":"r1","operator_name":"Ann","timeout_ms":60000})"));
  ASSERT_TRUE(feed(R"({"type":"join_request","protocol_version":3,"request_id":"r2"})"));
  ASSERT_TRUE(feed(
      R"({"type":"consent_request","protocol_version":3,"request_id":"r1","operator_name":"Bob","timeout_ms":60000})"));
  auto s = state();
  ASSERT_EQ(s.prompts.size(), 2u);
  EXPECT_EQ(s.prompts[0].request_id, "r2");
  EXPECT_EQ(s.prompts[1].operator_name, "Bob");
  // A close of either kind removes the request id whatever its kind.
  ASSERT_TRUE(feed(R"({"type":"join_closed","protocol_version":3,"request_id":"r1"})"));
  s = state();
  ASSERT_EQ(s.prompts.size(), 1u);
  EXPECT_TRUE(s.prompts[0].is_join);
  // A prompt without a time-out goes at the next tick, without a reply.
  c->tick();
  EXPECT_TRUE(state().prompts.empty());
  for (const auto& f : sent()) EXPECT_EQ(f.find("reply"), std::string::npos) << f;
}

TEST_F(Launcher, ResultsAndRegistrationMessagesMoveTheCards) {
  accept();
  struct Case {
    const char* name;
    std::function<void(LauncherState&)> before;
    std::string frame;
    std::function<void(const LauncherState&)> check;
  };
  const std::vector<Case> cases = {
      {"install ok", [](LauncherState& s) { s.installing = true; },
       R"({"type":"install_result","protocol_version":3,"status":"ok"})",
       [](const LauncherState& s) { EXPECT_TRUE(s.installing); }},
      {"install canceled",
       [](LauncherState& s) {
         s.installing = true;
         s.install_message = "old";
         s.dismissed = true;
       },
       R"({"type":"install_result","protocol_version":3,"status":"canceled","message":"x"})",
       [](const LauncherState& s) {
         EXPECT_FALSE(s.installing);
         EXPECT_EQ(s.install_message, "");
         EXPECT_FALSE(s.dismissed);
       }},
      {"install failed", [](LauncherState& s) { s.installing = true; },
       R"({"type":"install_result","protocol_version":3,"status":"failed","message":"disk full"})",
       [](const LauncherState& s) {
         EXPECT_FALSE(s.installing);
         EXPECT_EQ(s.install_message, "disk full");
       }},
      {"unattended ok",
       [](LauncherState& s) {
         s.unattended_pending = true;
         s.password_editor_open = true;
       },
       R"({"type":"unattended_result","protocol_version":3,"status":"ok"})",
       [](const LauncherState& s) {
         EXPECT_FALSE(s.unattended_pending);
         EXPECT_FALSE(s.password_editor_open);
       }},
      {"unattended refused",
       [](LauncherState& s) {
         s.unattended_pending = true;
         s.password_editor_open = true;
       },
       R"({"type":"unattended_result","protocol_version":3,"status":"not_authorized","message":"no"})",
       [](const LauncherState& s) {
         EXPECT_FALSE(s.unattended_pending);
         EXPECT_TRUE(s.password_editor_open);
         EXPECT_EQ(s.unattended_message, "no");
       }},
      {"registration progress", [](LauncherState& s) { s.join_message = "x"; },
       R"({"type":"registration_progress","protocol_version":3,"operation":"join"})",
       [](const LauncherState& s) {
         EXPECT_TRUE(s.joining);
         EXPECT_EQ(s.join_message, "");
       }},
      {"registration error",
       [](LauncherState& s) {
         s.joining = true;
         s.dismissed = true;
       },
       R"({"type":"registration_error","protocol_version":3,"message":"bad token"})",
       [](const LauncherState& s) {
         EXPECT_FALSE(s.joining);
         EXPECT_EQ(s.join_message, "bad token");
         EXPECT_FALSE(s.dismissed);
       }},
      {"show permissions", [](LauncherState& s) { s.dismissed = true; },
       R"({"type":"show_permissions","protocol_version":3})",
       [](const LauncherState& s) {
         EXPECT_FALSE(s.dismissed);
         EXPECT_TRUE(s.show_requested);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->with_state([&](LauncherState& s) {
      s = LauncherState{};
      k.before(s);
    });
    ASSERT_TRUE(feed(k.frame));
    k.check(state());
  }
  // Another version of a known message breaks the protocol and changes nothing.
  c->with_state([](LauncherState& s) { s.installing = true; });
  EXPECT_FALSE(feed(R"({"type":"install_result","protocol_version":2,"status":"failed"})"));
  EXPECT_TRUE(state().installing);
}

TEST_F(Launcher, DeviceStateBringsADismissedWindowBack) {
  auto log = testing::LogCapture::install();
  accept();
  const std::string member =
      R"(,"computer_id":"123456789","tenant_id":"t","connections":[{"service_connection_id":"a"}])";
  ASSERT_TRUE(feed(device(member)));
  struct Case {
    const char* name;
    std::string frame;
    bool dismissed_after;
  };
  const std::vector<Case> cases = {
      {"same", device(member), true},
      {"more connections",
       device(
           R"(,"computer_id":"123456789","tenant_id":"t","connections":[{"service_connection_id":"a"},{"service_connection_id":"b"}])"),
       false},
      {"fewer connections", device(R"(,"computer_id":"123456789","tenant_id":"t")"), true},
      {"left the tenant", device(R"(,"computer_id":"123456789")"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->with_state([](LauncherState& s) { s.dismissed = true; });
    ASSERT_TRUE(feed(k.frame));
    EXPECT_EQ(state().dismissed, k.dismissed_after);
  }
  EXPECT_FALSE(feed(R"({"type":"device_state","protocol_version":3})"));
  EXPECT_EQ(log->count("device state parse failed"), 1u);
}

TEST(LauncherView, StatusLineIdAndPromptTexts) {
  const auto now = Clock::now();
  auto with_device = [](std::string json) {
    LauncherState s;
    s.device_state = *pelm_agent::service_ipc::protocol::read_device_state(
        R"({"type":"device_state","protocol_version":3,"mode":"installed")" + json + "}");
    return s;
  };
  struct Case {
    const char* name;
    LauncherState state;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"nothing yet", LauncherState{}, "Connecting to the ZedeVIV service..."},
      {"one connection",
       with_device(
           R"(,"online":true,"connections":[{"service_connection_id":"a","operator_name":"Ann","tenant_name":"Acme"}])"),
       "Connected to Ann from Acme"},
      {"three connections",
       with_device(
           R"(,"connections":[{"service_connection_id":"a"},{"service_connection_id":"b"},{"service_connection_id":"c"}])"),
       "Connected to Someone and 2 more"},
      {"offline", with_device(""), "Offline. Connecting to ZedeVIV..."},
      {"no id", with_device(R"(,"online":true)"), "Registering this computer..."},
      {"no tenant", with_device(R"(,"online":true,"computer_id":"1")"),
       "Ready. Give the Computer ID to the person who helps you."},
      {"named tenant",
       with_device(R"(,"online":true,"computer_id":"1","tenant_id":"t","tenant_name":"Acme")"),
       "Member of Acme"},
      {"unnamed tenant", with_device(R"(,"online":true,"computer_id":"1","tenant_id":"t")"),
       "Member of a team"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(build_view(k.state, now).status_line, k.status);
  }
  struct IdCase {
    std::string id, shown;
  };
  for (const auto& k : std::vector<IdCase>{{"123456789", "123 456 789"},
                                           {"12345678", "12345678"},
                                           {"1234567890", "1234567890"},
                                           {"12345678a", "12345678a"}}) {
    auto v = build_view(with_device(R"(,"computer_id":")" + k.id + R"(")"), now);
    EXPECT_EQ(v.computer_id, k.shown);
  }
  LauncherState s;
  s.prompts.push_back(Prompt{"r", "", "", now + 900s, false});
  auto v = build_view(s, now + 500ms);
  EXPECT_EQ(v.prompt_kind, 1);
  EXPECT_EQ(v.prompt_title, "Someone wants to connect to this computer");
  EXPECT_EQ(v.prompt_seconds_left, 899);
  EXPECT_TRUE(v.required);
  s.prompts.front() = Prompt{"r", "", "", now, true};
  v = build_view(s, now);
  EXPECT_EQ(v.prompt_kind, 2);
  EXPECT_EQ(v.prompt_title, "Add this computer to a team?");
  EXPECT_EQ(v.prompt_message,
            "An administrator asks this computer to join a team. Its administrators will manage "
            "this computer and connect to it without asking.");
  EXPECT_EQ(v.prompt_seconds_left, 0);
}

TEST_F(Launcher, ShowViewWritesTheWindowAndDecidesVisibility) {
  accept();
  loop.drain();
  EXPECT_FALSE(window->shown);
  ASSERT_TRUE(feed(device(
      R"(,"online":true,"computer_id":"123456789","connections":[{"service_connection_id":"a","operator_name":"Ann"}])")));
  loop.drain();
  EXPECT_TRUE(window->shown);
  EXPECT_EQ(window->text["computer_id"], "123 456 789");
  EXPECT_TRUE(window->flag["join_available"]);
  EXPECT_TRUE(window->flag["service_connected"]);
  ASSERT_EQ(window->rows.size(), 1u);
  EXPECT_EQ(window->rows[0].label, "Ann");
  const int sets = window->connection_sets;
  c->apply();
  loop.drain();
  EXPECT_EQ(window->connection_sets, sets);  // the same rows keep the model

  // A new prompt raises and activates the window that is already shown (it
  // may lie under another window of ours); the same prompt again does not.
  platform->foreground.clear();
  EXPECT_EQ(window->raises, 0);
  ASSERT_TRUE(feed(
      R"({"type":"consent_request","protocol_version":3,"request_id":"r","timeout_ms":9000})"));
  loop.drain();
  EXPECT_EQ(window->kind, 1);
  EXPECT_EQ(platform->foreground, std::vector<bool>{true});
  EXPECT_EQ(window->raises, 1);
  c->apply();
  loop.drain();
  EXPECT_EQ(window->raises, 1);

  // Outside the configured session the window hides whatever is required.
  platform->set([](FakePlatform& p) { p.in_session = false; });
  c->apply();
  loop.drain();
  EXPECT_FALSE(window->shown);

  // A render delivered to another thread is dropped.
  platform->set([](FakePlatform& p) { p.in_session = true; });
  LauncherView v = build_view(state(), Clock::now());
  v.os_session_id = "macos:cgs:257";
  std::thread([&] { c->show_view(v); }).join();
  EXPECT_FALSE(window->shown);
}

TEST_F(Launcher, RepliesGoToTheShownPrompt) {
  accept();
  ASSERT_TRUE(
      feed(R"({"type":"join_request","protocol_version":3,"request_id":"j1","timeout_ms":9000})"));
  ASSERT_TRUE(feed(
      R"({"type":"consent_request","protocol_version":3,"request_id":"c1","timeout_ms":9000})"));
  loop.drain();
  (void)sent();
  // j1 was shown; before the window learns, the service withdraws it.
  ASSERT_TRUE(feed(R"({"type":"join_closed","protocol_version":3,"request_id":"j1"})"));
  window->cb.accept_prompt();
  EXPECT_TRUE(sent().empty());  // not given to c1, which the person never saw
  loop.drain();
  EXPECT_EQ(window->kind, 1);
  window->cb.decline_prompt();
  EXPECT_EQ(
      sent(),
      std::vector<std::string>{
          R"({"type":"consent_reply","protocol_version":3,"request_id":"c1","accept":false})"});
  ASSERT_TRUE(
      feed(R"({"type":"join_request","protocol_version":3,"request_id":"j2","timeout_ms":9000})"));
  loop.drain();
  window->cb.accept_prompt();
  EXPECT_EQ(sent(),
            std::vector<std::string>{
                R"({"type":"join_reply","protocol_version":3,"request_id":"j2","accept":true})"});
  EXPECT_TRUE(state().joining);
  // With nothing queued an answer sends nothing.
  c->send_window_reply(true);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Launcher, PermissionStateIsReportedOnChangeOnly) {
  accept();
  (void)sent();
  c->send_permission_state();
  EXPECT_EQ(
      sent(),
      std::vector<std::string>{
          R"({"type":"permission_state","protocol_version":3,"screen_recording":true,"accessibility":true,"restart_required":false})"});
  c->send_permission_state();
  EXPECT_TRUE(sent().empty());
  c->with_state([](LauncherState& s) { s.dismissed = true; });
  platform->set([](FakePlatform& p) { p.accessibility = false; });
  c->send_permission_state();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(state().permissions_missing);
  EXPECT_FALSE(state().dismissed);
}

TEST_F(Launcher, JoinTokenLimits) {
  accept();
  (void)sent();
  struct Case {
    const char* name;
    std::string token;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"4096 bytes", std::string(4096, 't'), true},
      {"4097 bytes", std::string(4097, 't'), false},
      // Within 4096 bytes but over the frame cap once escaped.
      {"4096 quotes", std::string(4096, '"'), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->with_state([](LauncherState& s) { s = LauncherState{}; });
    window->cb.join_with_token(k.token);
    EXPECT_EQ(sent().size(), k.sent ? 1u : 0u);
    EXPECT_EQ(state().joining, k.sent);
    EXPECT_EQ(state().join_message, k.sent ? "" : "The registration token is too large.");
  }
}

TEST_F(Launcher, UnattendedChangeOutcomes) {
  accept();
  (void)sent();
  struct Case {
    const char* name;
    FakePlatform::Admin admin;
    std::string password;
    std::string message;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"cancelled", FakePlatform::Admin::cancel, "pw", "", false},
      {"failed", FakePlatform::Admin::fail, "pw", "The administrator prompt could not be shown.",
       false},
      {"no external form", FakePlatform::Admin::no_form, "pw",
       "The administrator's approval could not be passed on.", false},
      {"granted", FakePlatform::Admin::grant, "", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->with_state([](LauncherState& s) { s = LauncherState{}; });
    platform->set([&](FakePlatform& p) { p.admin = k.admin; });
    window->cb.set_unattended(k.password);
    // The administrator prompt runs on its own thread; wait for its outcome.
    std::vector<std::string> frames;
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit) {
      auto more = sent();
      frames.insert(frames.end(), more.begin(), more.end());
      if (k.sent ? !frames.empty() : !state().unattended_pending) break;
      std::this_thread::sleep_for(5ms);
    }
    loop.drain();
    const auto s = state();
    EXPECT_EQ(s.unattended_message, k.message);
    EXPECT_EQ(s.unattended_pending, k.sent);
    ASSERT_EQ(frames.size(), k.sent ? 1u : 0u);
    if (k.sent) {
      EXPECT_EQ(frames[0],
                R"({"type":"set_unattended","protocol_version":3,"password":"","authorization":")" +
                    std::string(64, 'a') + R"(","elevated_pid":0})");
      EXPECT_TRUE(c->holds_admin_authorization());
    }
  }
  // While one change waits, another is not started.
  const int prompts = platform->admin_prompts;
  window->cb.set_unattended("again");
  EXPECT_EQ(platform->admin_prompts, prompts);
  // The service's answer frees the held authorization.
  const int freed = *platform->freed;
  ASSERT_TRUE(feed(R"({"type":"unattended_result","protocol_version":3,"status":"ok"})"));
  EXPECT_FALSE(c->holds_admin_authorization());
  EXPECT_EQ(*platform->freed, freed + 1);
  // A password the service would drop is refused before any prompt.
  window->cb.set_unattended(std::string(1025, 'p'));
  EXPECT_EQ(platform->admin_prompts, prompts);
  EXPECT_EQ(state().unattended_message, "The password is too long.");
  EXPECT_FALSE(state().unattended_pending);
}

TEST_F(Launcher, EditorCloseSettingsAndReadiness) {
  // Not ready: actions that need the link do nothing at all.
  window->cb.install();
  window->cb.join_with_token("t");
  window->cb.disconnect("a");
  window->cb.request_accessibility();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(state().installing);
  EXPECT_TRUE(platform->requests.empty());
  // These act without a link.
  window->cb.set_password_editor_open(true);
  EXPECT_TRUE(state().password_editor_open);
  c->with_state([](LauncherState& s) {
    s.unattended_pending = true;
    s.unattended_message = "m";
  });
  window->cb.set_password_editor_open(false);
  EXPECT_TRUE(state().password_editor_open);
  EXPECT_EQ(state().unattended_message, "m");
  window->cb.open_settings();
  window->cb.open_settings();
  EXPECT_EQ(settings_created, 1);
  EXPECT_EQ(settings_shown, 2);

  accept();
  window->cb.disconnect("conn-1");
  window->cb.open_screen_recording_settings();
  EXPECT_EQ(platform->panes,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?"
                                     "Privacy_ScreenCapture"});
  auto frames = sent();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            R"({"type":"disconnect","protocol_version":3,"service_connection_id":"conn-1"})");

  // Close: a queued prompt keeps the window, an empty queue hides it.
  ASSERT_TRUE(feed(
      R"({"type":"consent_request","protocol_version":3,"request_id":"r","timeout_ms":9000})"));
  EXPECT_EQ(window->close(), CloseAnswer::keep_shown);
  c->with_state([](LauncherState& s) { s.prompts.clear(); });
  EXPECT_EQ(window->close(), CloseAnswer::hide);
  EXPECT_TRUE(state().dismissed);
  EXPECT_FALSE(c->stopping.load());
  c->stop();
  c->stop();
  EXPECT_EQ(loop.quit_requests(), 1);
}

TEST_F(Launcher, ClosingTheInProcessWindowStopsTheLauncher) {
  window = std::make_shared<FakeLauncherWindow>();
  make(true);
  EXPECT_EQ(window->close(), CloseAnswer::hide);
  EXPECT_TRUE(c->stopping.load());
}

TEST_F(Launcher, EndOfLinkResetsTheState) {
  accept();
  ASSERT_TRUE(feed(device(R"(,"computer_id":"1")")));
  ASSERT_TRUE(feed(
      R"({"type":"consent_request","protocol_version":3,"request_id":"r","timeout_ms":9000})"));
  c->with_state([](LauncherState& s) {
    s.joining = s.installing = s.unattended_pending = true;
    s.join_message = "kept";
    s.dismissed = true;
  });
  c->connected = false;
  c->end_of_session();
  const auto s = state();
  EXPECT_FALSE(s.device_state);
  EXPECT_TRUE(s.prompts.empty());
  EXPECT_FALSE(s.joining || s.installing || s.unattended_pending);
  EXPECT_EQ(s.join_message, "kept");
  EXPECT_TRUE(s.dismissed);
}

TEST_F(Launcher, TickBringsTheWindowBackWhenTheApplicationBecomesActive) {
  c->with_state([](LauncherState& s) { s.dismissed = true; });
  platform->set([](FakePlatform& p) { p.active = true; });
  c->tick();
  EXPECT_FALSE(state().dismissed);
  EXPECT_TRUE(state().show_requested);
  c->with_state([](LauncherState& s) { s.dismissed = true; });
  c->tick();  // still active: no new edge
  EXPECT_TRUE(state().dismissed);
}

}  // namespace
}  // namespace pelm_agent::ui::launcher
