#include "pelm-agent/src/ui/registration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pelm-agent/tests/ui/ui_fakes.hpp"

namespace pelm_agent::ui::registration {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::FakeRegistrationWindow;
using testing::PlainLoop;

constexpr const char* kAccept =
    R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-1"})";

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    c = std::make_shared<Controller>(
        platform, ui,
        link::RoleConfig{"/nowhere", "inst", "macos:uid:501", "gen-1", "registration", 5000});
    c->set_window(window, std::this_thread::get_id());
    window->set_callbacks(c->callbacks());
    auto [tx, r] = pelm_base::async::unbounded_channel<link::Frame>();
    rx.emplace(std::move(r));
    c->install_sender(tx);
  }
  bool feed(std::string_view text) {
    const bool ok = c->handle_message(authenticated, link::Clock::now() + 60s, text);
    loop.drain();
    return ok;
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

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  PlainLoop loop;
  std::shared_ptr<UiHandle> ui = std::make_shared<UiHandle>(&loop);
  std::shared_ptr<FakeRegistrationWindow> window = std::make_shared<FakeRegistrationWindow>();
  std::shared_ptr<Controller> c;
  std::optional<pelm_base::async::Receiver<link::Frame>> rx;
  bool authenticated = false;
};

TEST_F(Registration, MessagesSetTheStages) {
  EXPECT_FALSE(feed(R"({"type":"registration_progress","protocol_version":3})"));
  ASSERT_TRUE(feed(kAccept));
  window->error_message = "old";
  ASSERT_TRUE(feed(
      R"({"type":"registration_state","protocol_version":3,"gateway_url":"https://g","gateway_locked":true,"registration_token_locked":true})"));
  EXPECT_EQ(window->stage, 0);
  EXPECT_EQ(window->gateway_url, "https://g");
  EXPECT_TRUE(window->gateway_locked);
  EXPECT_TRUE(window->token_locked);
  EXPECT_EQ(window->error_message, "");
  ASSERT_TRUE(
      feed(R"({"type":"registration_state","protocol_version":3,"gateway_url":"https://h"})"));
  EXPECT_FALSE(window->gateway_locked || window->token_locked);
  ASSERT_TRUE(feed(R"({"type":"registration_progress","protocol_version":3})"));
  EXPECT_EQ(window->stage, 1);
  ASSERT_TRUE(feed(R"({"type":"registration_error","protocol_version":3})"));
  EXPECT_EQ(window->stage, 0);
  EXPECT_EQ(window->error_message, "");
  ASSERT_TRUE(feed(R"({"type":"registration_id","protocol_version":3,"agent_register_id":"A-1"})"));
  EXPECT_EQ(window->stage, 2);
  EXPECT_EQ(window->agent_register_id, "A-1");
  EXPECT_EQ(window->expires_at, "");
  EXPECT_TRUE(feed(R"({"type":"pong","protocol_version":3})"));
  struct Bad {
    const char* name;
    const char* frame;
  };
  for (const auto& k : std::vector<Bad>{
           {"empty gateway",
            R"({"type":"registration_state","protocol_version":3,"gateway_url":""})"},
           {"empty id",
            R"({"type":"registration_id","protocol_version":3,"agent_register_id":""})"},
           {"accepted version 2", R"({"type":"registration_accepted","protocol_version":2})"}}) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(feed(k.frame));
  }
  window->shown = true;
  ASSERT_TRUE(feed(R"({"type":"registration_accepted","protocol_version":3})"));
  EXPECT_TRUE(c->accepted.load());
  EXPECT_FALSE(window->shown);
  EXPECT_EQ(loop.quit_requests(), 1);
  // At the link's end the accepted window is not hidden a second time.
  const int hides = window->hides;
  c->final_exit();
  loop.drain();
  EXPECT_EQ(window->hides, hides);
}

TEST_F(Registration, InputLimits) {
  ASSERT_TRUE(feed(kAccept));
  struct Case {
    const char* name;
    std::string url, token;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"empty url", "", "t", false},
      {"2048 and 4096", std::string(2048, 'u'), std::string(4096, 't'), true},
      {"2049 url", std::string(2049, 'u'), "t", false},
      {"4097 token", "https://g", std::string(4097, 't'), false},
      {"empty token", "https://g", "", true},
      {"escaped past the cap", "https://g", std::string(4096, '\\'), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    window->error_message.clear();
    window->cb.register_with_token(k.url, k.token);
    loop.drain();
    EXPECT_EQ(sent().size(), k.sent ? 1u : 0u);
    EXPECT_EQ(window->error_message, k.sent ? "" : "Registration URL or token is too large.");
  }
  window->cb.request_agent_id("https://g");
  EXPECT_EQ(sent(),
            std::vector<std::string>{
                R"({"type":"get_register_id","protocol_version":3,"gateway_url":"https://g"})"});
  window->cb.request_agent_id("");
  loop.drain();
  EXPECT_EQ(window->error_message, "Registration URL is too large.");
  c->stop();
  window->cb.request_agent_id("https://g");
  EXPECT_TRUE(sent().empty());
}

// A gateway move refused for want of an administrator asks one and sends
// the same registration again, once, with the authorization's external form;
// without an approval the window shows why, and nothing more is sent.
TEST_F(Registration, RefusedGatewayMoveAsksAnAdministrator) {
  ASSERT_TRUE(feed(kAccept));
  const std::string refused =
      R"({"type":"registration_error","protocol_version":3,"code":"not_authorized","message":"refused"})";
  const std::string plain =
      R"({"type":"register_in_token","protocol_version":3,"gateway_url":"wss://there","registration_token":"tok"})";
  struct Case {
    const char* name;
    FakePlatform::Admin admin;
    std::string message;  // shown once the prompt has ended
    bool resent;
  };
  const std::vector<Case> cases = {
      {"cancelled", FakePlatform::Admin::cancel, "refused", false},
      {"failed", FakePlatform::Admin::fail, "The administrator prompt could not be shown.", false},
      {"no external form", FakePlatform::Admin::no_form,
       "The administrator's approval could not be passed on.", false},
      {"granted", FakePlatform::Admin::grant, "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    platform->set([&](FakePlatform& p) { p.admin = k.admin; });
    window->error_message.clear();
    const int prompts = platform->admin_prompts;
    window->cb.register_with_token("wss://there", "tok");
    loop.drain();
    ASSERT_EQ(sent(), std::vector<std::string>{plain});
    ASSERT_TRUE(feed(refused));
    // The prompt runs on its own thread; wait for its outcome.
    std::vector<std::string> frames;
    const auto limit = link::Clock::now() + 10s;
    while (link::Clock::now() < limit) {
      loop.drain();
      auto more = sent();
      frames.insert(frames.end(), more.begin(), more.end());
      if (k.resent ? !frames.empty() : !window->error_message.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    loop.drain();
    EXPECT_EQ(platform->admin_prompts, prompts + 1);
    EXPECT_EQ(window->error_message, k.message);
    if (!k.resent) {
      EXPECT_TRUE(frames.empty());
      EXPECT_FALSE(c->holds_admin_authorization());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], plain.substr(0, plain.size() - 1) + R"(,"authorization":")" +
                             std::string(64, 'a') + R"("})");
    EXPECT_TRUE(c->holds_admin_authorization());
    // A second refusal is shown, not asked again, and frees the authorization.
    const int freed = *platform->freed;
    ASSERT_TRUE(feed(refused));
    EXPECT_EQ(window->error_message, "refused");
    EXPECT_EQ(platform->admin_prompts, prompts + 1);
    EXPECT_FALSE(c->holds_admin_authorization());
    EXPECT_EQ(*platform->freed, freed + 1);
  }
  // Another refusal asks nobody.
  const int prompts = platform->admin_prompts;
  window->cb.register_with_token("wss://there", "tok");
  (void)sent();
  ASSERT_TRUE(feed(
      R"({"type":"registration_error","protocol_version":3,"code":"invalid_gateway","message":"bad"})"));
  EXPECT_EQ(window->error_message, "bad");
  EXPECT_EQ(platform->admin_prompts, prompts);
}

TEST_F(Registration, LinkEndBeforeAcceptanceHidesTheWindow) {
  window->shown = true;
  c->final_exit();
  loop.drain();
  EXPECT_FALSE(window->shown);
  EXPECT_TRUE(c->stopping.load());
}

}  // namespace
}  // namespace pelm_agent::ui::registration
