// The one-second maintenance step with a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {
namespace {

using backend::BackendControl;

state::SessionEntry entry_of(const std::string& generation) {
  state::SessionEntry e;
  e.view.os_session_id = "macos:cgs:257";
  e.view.os_session_generation = generation;
  e.view.state = protocol::SessionState::available;
  return e;
}

Task<void> add_consent(std::shared_ptr<runtime::ServiceRuntime> rt, gate::PendingConsent c) {
  auto g = co_await rt->gates->lock();
  g->add_consent(std::move(c));
}

Task<std::vector<std::string>> consent_ids(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->gates->lock();
  std::vector<std::string> ids;
  for (const auto& c : g->consents()) ids.push_back(c.request_id);
  co_return ids;
}

Task<void> set_join(std::shared_ptr<runtime::ServiceRuntime> rt,
                    std::optional<gate::PendingJoin> join) {
  auto g = co_await rt->gates->lock();
  g->pending_join() = std::move(join);
}

Task<bool> has_join(std::shared_ptr<runtime::ServiceRuntime> rt) {
  auto g = co_await rt->gates->lock();
  co_return g->pending_join().has_value();
}

TEST(RuntimeExpiry, LeasesExpireAtTheirDeadlineAndOnlyBoundOnes) {
  RuntimeHarness h;
  const auto agent = h.attach_agent("gen-1", "rc");
  h.insert(h.record("due", entry_of("gen-1"), agent, "att-due", 0s));
  h.insert(h.record("later", entry_of("gen-1"), agent, "att-later", 10s));
  h.insert(h.record("no-lease", entry_of("gen-1"), agent, "att-free"));
  h.insert(h.record("unbound", entry_of("gen-1"), agent, std::nullopt, -5s));

  h.block_on(h.rt->expire_leases(h.control_tx()));
  auto item = h.next_control();
  ASSERT_TRUE(item);
  const auto* close = std::get_if<BackendControl::CloseAttempt>(&item->v);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->service_connection_id, "due");
  EXPECT_EQ(close->communication_attempt_id, "att-due");
  EXPECT_EQ(close->reason, "lease_expired");
  auto stop = agent.next_frame();
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop,
            R"({"type":"stop_attempt","protocol_version":3,"communication_attempt_id":"att-due",)"
            R"("reason":"lease_expired"})");
  EXPECT_TRUE(h.control_idle());
  EXPECT_FALSE(h.get("due")->communication_attempt_id);
  EXPECT_TRUE(h.get("later")->communication_attempt_id);

  h.clock.advance(10s);
  h.block_on(h.rt->expire_leases(h.control_tx()));
  item = h.next_control();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<BackendControl::CloseAttempt>(item->v).service_connection_id, "later");

  // Without a lease deadline an attempt never expires here.
  h.clock.advance(24h);
  h.block_on(h.rt->expire_leases(h.control_tx()));
  EXPECT_TRUE(h.control_idle());
  EXPECT_TRUE(h.get("no-lease")->communication_attempt_id);
}

TEST(RuntimeExpiry, FailedNoticesAreReportedInOneWarning) {
  auto logs = LogCapture::install();
  RuntimeHarness h;
  const auto agent = h.attach_agent("gen-1", "rc");
  h.insert(h.record("c1", entry_of("gen-1"), agent, "a1", 0s));
  h.insert(h.record("c2", entry_of("gen-1"), agent, "a2", 0s));
  auto [tx, rx] = async::channel<BackendControl>(4);
  rx.close();
  h.block_on(h.rt->expire_leases(tx));
  EXPECT_EQ(logs->count({"WARN expired input authorities were revoked, but close notifications "
                         "failed",
                         "error_count=2", "connection c1 attempt a1: channel closed",
                         "connection c2 attempt a2: channel closed"}),
            1u);
  // The registry dropped both attempts regardless.
  EXPECT_FALSE(h.get("c1")->communication_attempt_id);
  EXPECT_FALSE(h.get("c2")->communication_attempt_id);
}

TEST(RuntimeExpiry, ConsentsLapseByDeadlineWindowOrAttempt) {
  RuntimeHarness h;
  const auto agent = h.attach_agent("gen-1", "rc");
  const auto window = h.attach_agent("gen-1", "launcher");
  auto gone_window = h.attach_agent("gen-2", "launcher");
  gone_window.outbound.reset();  // its connection ended
  for (const char* id : {"c-timeout", "c-window", "c-fine"}) {
    h.insert(h.record(id, entry_of("gen-1"), agent, std::string("att-") + id, 120s));
  }
  const auto now = h.clock.now();
  auto consent = [&](const char* request, const char* connection, const std::string& window_id,
                     Instant deadline) {
    return gate::PendingConsent{
        request,   connection, std::string("att-") + connection, agent.agent_instance_id, "op-1",
        window_id, deadline};
  };
  h.block_on(
      add_consent(h.rt, consent("r-timeout", "c-timeout", window.agent_instance_id, now + 30s)));
  h.block_on(
      add_consent(h.rt, consent("r-window", "c-window", gone_window.agent_instance_id, now + 60s)));
  h.block_on(
      add_consent(h.rt, consent("r-attempt", "c-missing", window.agent_instance_id, now + 60s)));
  h.block_on(add_consent(h.rt, consent("r-fine", "c-fine", window.agent_instance_id, now + 60s)));

  h.clock.advance(30s);  // r-timeout's deadline is now
  h.block_on(h.rt->expire_consents());
  EXPECT_EQ(h.block_on(consent_ids(h.rt)), (std::vector<std::string>{"r-fine"}));
  // The live window hears of the two prompts it showed; the gone one of none.
  std::set<std::string> closed;
  while (auto frame = window.next_frame(200ms)) {
    auto v = parse_frame(*frame);
    EXPECT_EQ(v.if_object()->find("type")->as_string(), "consent_closed");
    closed.insert(std::string(v.if_object()->find("request_id")->as_string()));
  }
  EXPECT_EQ(closed, (std::set<std::string>{"r-timeout", "r-attempt"}));
}

TEST(RuntimeExpiry, JoinRequestLapsesAndTellsItsWindow) {
  RuntimeHarness h;
  const auto window = h.attach_agent("gen-1", "launcher");
  gate::PendingJoin join{"join-1", "Acme", "Olivia", window.agent_instance_id,
                         h.clock.now() + 900s};
  h.block_on(set_join(h.rt, join));
  h.block_on(h.rt->expire_join());
  EXPECT_TRUE(h.block_on(has_join(h.rt)));
  h.clock.advance(900s);
  h.block_on(h.rt->expire_join());
  EXPECT_FALSE(h.block_on(has_join(h.rt)));
  auto frame = window.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"type":"join_closed","protocol_version":3,"request_id":"join-1"})");

  // One that no window showed lapses silently.
  join.window_agent_instance_id.reset();
  join.deadline = h.clock.now();
  h.block_on(set_join(h.rt, join));
  h.block_on(h.rt->expire_join());
  EXPECT_FALSE(h.block_on(has_join(h.rt)));
  EXPECT_FALSE(window.next_frame(200ms));
}

}  // namespace
}  // namespace pelm_service::runtime_testing
