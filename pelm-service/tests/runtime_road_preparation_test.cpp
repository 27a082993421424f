// Connection preparation: the grant and clipboard rules, the codec table and
// every refusal in its order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-service/tests/runtime_road_support.hpp"

namespace pelm_service::runtime_testing {
namespace {

using Prepared = std::expected<runtime::PreparedConnection, runtime::ConnectionRefusal>;
using Strings = std::vector<std::string>;

Task<void> deny_operator(std::shared_ptr<runtime::ServiceRuntime> rt, std::string operator_id) {
  auto g = co_await rt->gates->lock();
  g->note_denied(operator_id, rt->now());
}

Task<std::optional<state::AgentPermissionStatus>> permission_of(
    std::shared_ptr<runtime::ServiceRuntime> rt, std::string generation) {
  auto c = co_await rt->sessions->lock();
  co_return c->permission_status(generation);
}

class Preparation : public ::testing::Test {
 protected:
  void SetUp() override { logs = LogCapture::install(); }

  // One session in the catalog, served by a live agent with `caps`.
  void session_with_agent(Strings caps = {"video", "input", "clipboard", "quick_gate.v1"},
                          protocol::SessionState state = protocol::SessionState::available,
                          Strings roles = {"rc"}) {
    auto s = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
    s.state = state;
    s.available_roles = std::move(roles);
    h.host->set_sessions({s});
    h.reconcile();
    entry = *h.entry("macos:cgs:257");
    agent = h.attach_agent(entry.view.os_session_generation, "rc", 4242, std::move(caps));
  }
  Prepared prepare(backend::ServiceConnectionRequested request) {
    return h.block_on(h.rt->prepare_connection(std::move(request), h.sessions_tx));
  }
  static runtime::ConnectionRefusal refusal(const Prepared& p) {
    EXPECT_FALSE(p.has_value());
    return p ? runtime::ConnectionRefusal{"<prepared>", ""} : p.error();
  }

  std::shared_ptr<LogCapture> logs;
  RuntimeHarness h;
  state::SessionEntry entry;
  FakeAgent agent;
};

TEST(GrantCapabilities, RequestedOfferedSortedNeverSecureAttention) {
  struct Row {
    Strings requested, offered, granted;
  };
  const Row rows[] = {
      {{}, {"video", "input", "clipboard"}, {"clipboard", "input", "video"}},
      {{"video", "secure_attention"}, {"secure_attention", "video"}, {"video"}},
      {{"input", "video", "video"}, {"video"}, {"video"}},
      {{"video"}, {}, {}},
      {{}, {"secure_attention", "video"}, {"video"}},
      {{"Video", "audio"}, {"video", "audio"}, {"audio"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(runtime::grant_capabilities(r.requested, r.offered), r.granted)
        << runtime::text_list(r.requested) << " / " << runtime::text_list(r.offered);
  }
}

TEST(ClipboardPolicyOfGrants, EnabledOnlyWithTheClipboardGrant) {
  const Strings with{"clipboard", "video"};
  const auto granted = runtime::clipboard_policy(with);
  EXPECT_TRUE(granted.enabled);
  EXPECT_EQ(granted.direction, "bidirectional");
  EXPECT_EQ(granted.formats, (Strings{"text/plain;charset=utf-8", "text/html;charset=utf-8",
                                      "text/rtf", "image/png"}));
  EXPECT_TRUE(granted.files);
  EXPECT_EQ(granted.max_text_bytes, 1048576u);
  EXPECT_EQ(granted.max_image_bytes, 8388608u);
  EXPECT_EQ(granted.max_formats, 16u);
  EXPECT_FALSE(granted.auto_sync);
  EXPECT_EQ(granted.initial_sync, "none");

  const Strings without{"clipboard_files", "video"};
  EXPECT_EQ(runtime::clipboard_policy(without), state::ClipboardPolicy{});
}

TEST_F(Preparation, CodecTableIsExactAndCaseSensitive) {
  session_with_agent();
  struct Row {
    std::string preferred, selected;
  };
  const Row rows[] = {{"av1_custom", "av1_custom"},
                      {"custom_av1", "av1_custom"},
                      {"vdc", "av1_custom"},
                      {"av1", "av1"},
                      {"h264", "h264"},
                      {"AV1", ""},
                      {"", ""},
                      {"h265", ""}};
  for (const auto& row : rows) {
    auto request = request_for(entry, "c-codec");
    request.preferred_codec = row.preferred;
    auto p = prepare(request);
    if (row.selected.empty()) {
      ASSERT_FALSE(p) << row.preferred;
      EXPECT_EQ(p.error(), (runtime::ConnectionRefusal{"unsupported_codec",
                                                       "the requested codec is not supported"}));
    } else {
      ASSERT_TRUE(p) << row.preferred << ": " << p.error().code;
      EXPECT_EQ(p->selected_codec, row.selected);
    }
  }
}

TEST_F(Preparation, PreparesTheSessionAgentGrantsAndPolicy) {
  session_with_agent();
  // Nothing requested: everything the session offers and the agent serves.
  auto p = prepare(request_for(entry, "c-1", {}));
  ASSERT_TRUE(p) << p.error().code;
  EXPECT_EQ(p->session.view.os_session_generation, entry.view.os_session_generation);
  EXPECT_EQ(p->role, "rc");
  EXPECT_EQ(p->agent.agent_instance_id, agent.agent_instance_id);
  // "audio" is offered by the session, but the agent does not advertise it.
  EXPECT_EQ(p->granted_capabilities, (Strings{"clipboard", "input", "video"}));
  EXPECT_TRUE(p->clipboard_policy.enabled);
  EXPECT_TRUE(h.host->launches().empty());

  auto status = h.block_on(permission_of(h.rt, entry.view.os_session_generation));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (state::AgentPermissionStatus{true, true, true, false}));
}

TEST_F(Preparation, TheAgentFilterKeepsOnlyWhatTheAgentServes) {
  session_with_agent({"video", "input"});
  auto p = prepare(request_for(entry, "c-1", {"clipboard", "video", "input", "secure_attention"}));
  ASSERT_TRUE(p) << p.error().code;
  EXPECT_EQ(p->granted_capabilities, (Strings{"input", "video"}));
  EXPECT_EQ(p->clipboard_policy, state::ClipboardPolicy{});
}

TEST_F(Preparation, ADeclinedOperatorIsRefusedFor600Seconds) {
  session_with_agent();
  h.block_on(deny_operator(h.rt, "op-1"));
  h.clock.advance(599s);
  EXPECT_EQ(refusal(prepare(quick_request("c-1"))),
            (runtime::ConnectionRefusal{"consent_denied",
                                        "the person at this device declined this operator"}));
  // Another operator is not affected.
  EXPECT_TRUE(prepare(quick_request("c-2", "op-2")));
  h.clock.advance(1s);
  auto p = prepare(quick_request("c-3"));
  ASSERT_TRUE(p) << p.error().code;
  EXPECT_EQ(p->session.view.os_session_id, "macos:cgs:257");
}

TEST_F(Preparation, AQuickRequestNeedsAQuickTarget) {
  // No session at all.
  EXPECT_EQ(refusal(prepare(quick_request("c-1"))),
            (runtime::ConnectionRefusal{"session_unavailable",
                                        "no OS session can take a quick connection"}));
}

TEST_F(Preparation, TheExactGenerationMustStillExist) {
  session_with_agent();
  auto request = request_for(entry, "c-1");
  request.os_session_generation = "an-older-generation";
  EXPECT_EQ(refusal(prepare(request)),
            (runtime::ConnectionRefusal{"stale_session",
                                        "the exact OS session generation no longer exists"}));
  request = request_for(entry, "c-1");
  request.os_session_id = "macos:cgs:999";
  EXPECT_EQ(refusal(prepare(request)).code, "stale_session");
}

TEST_F(Preparation, ASessionThatNeedsPermissionIsRefused) {
  session_with_agent({"video", "input"}, protocol::SessionState::permission_required);
  EXPECT_EQ(
      refusal(prepare(request_for(entry, "c-1"))),
      (runtime::ConnectionRefusal{
          "permission_required", "the remote session requires local screen recording permission"}));
}

TEST_F(Preparation, UncontrollableStatesAreNamedInTheMessage) {
  using S = protocol::SessionState;
  struct Row {
    S state;
    std::string name;
  };
  const Row rows[] = {{S::disconnected, "Disconnected"},
                      {S::not_console, "NotConsole"},
                      {S::logging_out, "LoggingOut"},
                      {S::unsupported, "Unsupported"}};
  for (const auto& row : rows) {
    auto s = RuntimeHarness::session("macos:cgs:257", "macos:cgs:257:501:alice:aqua");
    s.state = row.state;
    h.host->set_sessions({s});
    h.reconcile();
    auto e = h.entry("macos:cgs:257");
    ASSERT_TRUE(e) << row.name;
    ASSERT_EQ(e->view.state, row.state) << row.name;
    EXPECT_EQ(refusal(prepare(request_for(*e, "c-1"))),
              (runtime::ConnectionRefusal{"session_unavailable",
                                          "session state " + row.name + " is not controllable"}));
  }
  // The controllable ones go on.
  for (S state : {S::locked, S::login_screen, S::secure_desktop, S::degraded}) {
    auto s = RuntimeHarness::session("macos:cgs:300", "macos:cgs:300:501:alice:aqua");
    s.state = state;
    h.host->set_sessions({s});
    h.reconcile();
    auto e = h.entry("macos:cgs:300");
    ASSERT_TRUE(e);
    if (!h.block_on(h.rt->agent_handle(state::AgentKey{e->view.os_session_generation, "rc"}))) {
      (void)h.attach_agent(e->view.os_session_generation, "rc", 0,
                           {"video", "input", "quick_gate.v1"});
    }
    EXPECT_TRUE(prepare(request_for(*e, "c-1"))) << static_cast<int>(state);
  }
}

TEST_F(Preparation, TheRoleMustBeOneOfTheSessions) {
  session_with_agent();
  auto request = request_for(entry, "c-1");
  request.requested_role = protocol::AgentRole("clipboard");
  EXPECT_EQ(
      refusal(prepare(request)),
      (runtime::ConnectionRefusal{"role_unavailable", "agent role clipboard is not available"}));
}

TEST_F(Preparation, ASessionWithoutRolesTakesNoRole) {
  session_with_agent({"video", "input"}, protocol::SessionState::available, {});
  EXPECT_EQ(refusal(prepare(request_for(entry, "c-1"))),
            (runtime::ConnectionRefusal{"role_unavailable", "agent role rc is not available"}));
}

TEST_F(Preparation, RemoteControlNeedsTheVideoGrant) {
  session_with_agent();
  EXPECT_EQ(refusal(prepare(request_for(entry, "c-1", {"input", "clipboard"}))),
            (runtime::ConnectionRefusal{"capability_unavailable",
                                        "remote control requires the video capability"}));
}

TEST_F(Preparation, AnAgentThatCannotBeStartedIsUnavailable) {
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "plat-1")});
  h.reconcile();
  entry = *h.entry("macos:cgs:257");
  LaunchPlan plan;
  plan.fail = "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error";
  h.host->set_plan(plan);
  EXPECT_EQ(refusal(prepare(request_for(entry, "c-1"))),
            (runtime::ConnectionRefusal{
                "agent_unavailable",
                "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error"}));

  plan = LaunchPlan{};
  plan.hello = false;
  h.host->set_plan(plan);
  EXPECT_EQ(refusal(prepare(request_for(entry, "c-2"))),
            (runtime::ConnectionRefusal{"agent_unavailable", "agent bootstrap timed out"}));
}

TEST_F(Preparation, ALaunchedAgentServesTheRequest) {
  h.host->set_sessions({RuntimeHarness::session("macos:cgs:257", "plat-1")});
  h.reconcile();
  entry = *h.entry("macos:cgs:257");
  auto p = prepare(request_for(entry, "c-1"));
  ASSERT_TRUE(p) << p.error().code << ": " << p.error().message;
  ASSERT_EQ(h.host->launches().size(), 1u);
  EXPECT_EQ(p->agent.agent_instance_id, h.host->launches()[0].agent_instance_id);
  EXPECT_EQ(h.agent_state("macos:cgs:257"), state::AgentState::authenticated);
}

TEST_F(Preparation, AQuickConnectionNeedsAnAgentThatGatesIt) {
  session_with_agent({"video", "input"});
  EXPECT_EQ(
      refusal(prepare(quick_request("c-1"))),
      (runtime::ConnectionRefusal{"quick_gate_unsupported",
                                  "the agent of this device cannot gate a quick connection"}));
  // The agent stays for requests that are not quick.
  EXPECT_TRUE(prepare(request_for(entry, "c-2")));
}

TEST_F(Preparation, AnAgentThatCannotCaptureTheScreenIsStopped) {
  session_with_agent({"input"});
  EXPECT_EQ(refusal(prepare(request_for(entry, "c-1"))),
            (runtime::ConnectionRefusal{
                "permission_required",
                "the authenticated macOS Agent lacks Screen Recording permission"}));
  EXPECT_EQ(h.host->terminated(), (std::vector<std::uint32_t>{4242}));
  EXPECT_FALSE(h.block_on(h.rt->agent_handle(agent.key)));
  EXPECT_EQ(h.agent_state("macos:cgs:257"), state::AgentState::failed);
  // The permission window was asked for. No window was in this session
  // before, so it moved here and the session's report starts again with
  // nothing reported until the new window reports.
  auto status = h.block_on(permission_of(h.rt, entry.view.os_session_generation));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (state::AgentPermissionStatus{false, false, false, false}));
  bool launcher = false;
  for (const auto& launch : h.host->launches()) launcher |= launch.role.as_str() == "launcher";
  EXPECT_TRUE(launcher);
}

TEST_F(Preparation, AFailedTerminationOfTheIncapableAgentStillRefuses) {
  session_with_agent({"input"});
  h.host->fail_termination_of(4242);
  EXPECT_EQ(refusal(prepare(request_for(entry, "c-1"))).code, "permission_required");
  EXPECT_EQ(
      logs->count({"WARN", "failed to terminate incapable agent", "pid=4242", "error=no such job"}),
      1u)
      << logs->all();
}

TEST_F(Preparation, TheFirstFailingRuleDecides) {
  session_with_agent();
  // Declined and without a quick target: the denial is tested first.
  {
    RuntimeHarness empty;
    empty.block_on(deny_operator(empty.rt, "op-1"));
    auto p = empty.block_on(empty.rt->prepare_connection(quick_request("c-1"), empty.sessions_tx));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, "consent_denied");
  }
  struct Row {
    std::string role, codec;
    Strings caps;
    std::string code;
  };
  const Row rows[] = {
      {"clipboard", "AV1", {"input"}, "role_unavailable"},
      {"rc", "AV1", {"input"}, "unsupported_codec"},
      {"rc", "h264", {"input"}, "capability_unavailable"},
  };
  for (const auto& row : rows) {
    auto request = request_for(entry, "c-1", row.caps);
    request.requested_role = protocol::AgentRole(row.role);
    request.preferred_codec = row.codec;
    EXPECT_EQ(refusal(prepare(request)).code, row.code);
  }
}

}  // namespace
}  // namespace pelm_service::runtime_testing
