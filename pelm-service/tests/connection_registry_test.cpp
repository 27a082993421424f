#include "pelm-service/src/state/connection_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using pelm_service::state::ConnectionError;
using pelm_service::state::ConnectionRecord;
using pelm_service::state::ConnectionRegistry;
using pelm_service::state::Instant;
using pelm_service::state::QuickPeer;
using Code = ConnectionError::Code;

namespace {

struct FakeClock {
  Instant now = Instant{} + 100h;
};

class RegistryTest : public ::testing::Test {
 protected:
  FakeClock clock;
  ConnectionRegistry registry{[this] { return clock.now; }};

  static ConnectionRecord record(std::string id, bool quick = false) {
    ConnectionRecord r;
    r.service_connection_id = std::move(id);
    r.session.view.os_session_id = "macos:cgs:257";
    r.session.view.os_session_generation = "gen-1";
    r.agent_key = {"gen-1", "rc"};
    r.agent_instance_id = "agent-1";
    r.selected_codec = "av1_custom";
    r.granted_capabilities = {"video", "input"};
    if (quick) r.quick = QuickPeer{"op-1", "Operator", "Tenant", false};
    return r;
  }

  auto bind(std::string_view id, std::string attempt = "att-1", std::string_view agent = "agent-1",
            std::string_view generation = "gen-1") {
    return registry.bind_attempt(id, std::move(attempt), agent, generation, "chan-1", "epoch-1", 5,
                                 30s);
  }
};

TEST(ConnectionErrorTexts, SevenFixedTexts) {
  const std::pair<Code, const char*> cases[] = {
      {Code::connection_exists, "service connection already exists"},
      {Code::missing_connection, "unknown service connection"},
      {Code::attempt_mismatch, "communication attempt identity mismatch"},
      {Code::stale_lease, "stale control lease"},
      {Code::accept_pending, "accept request is already pending"},
      {Code::missing_accept, "unknown accept request"},
      {Code::accept_mismatch, "accept response identity mismatch"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ConnectionError(code).to_string(), text);
}

TEST_F(RegistryTest, InsertGetRemoveReplace) {
  ASSERT_TRUE(registry.insert(record("c1")).has_value());
  auto dup = record("c1");
  dup.selected_codec = "other";
  EXPECT_EQ(registry.insert(dup).error(), Code::connection_exists);
  ASSERT_NE(registry.get("c1"), nullptr);
  EXPECT_EQ(registry.get("c1")->selected_codec, "av1_custom");  // the new record was dropped

  auto moved = record("c1");
  moved.session.view.os_session_generation = "gen-2";
  const auto old = registry.replace(moved);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->os_session_generation(), "gen-1");
  EXPECT_EQ(registry.get("c1")->os_session_generation(), "gen-2");
  EXPECT_EQ(registry.replace(record("c9")).error(), Code::missing_connection);
  EXPECT_EQ(registry.get("c9"), nullptr);

  EXPECT_TRUE(registry.remove("c1").has_value());
  EXPECT_FALSE(registry.remove("c1").has_value());
  EXPECT_TRUE(registry.all().empty());
}

TEST_F(RegistryTest, BindAttemptChecksAgentGenerationAndFreeSlot) {
  registry.insert(record("c1"));
  EXPECT_EQ(bind("c9").error(), Code::missing_connection);
  EXPECT_EQ(bind("c1", "att-1", "agent-2").error(), Code::attempt_mismatch);
  EXPECT_EQ(bind("c1", "att-1", "agent-1", "gen-2").error(), Code::attempt_mismatch);
  EXPECT_EQ(*registry.get("c1"), record("c1"));  // refused binds change nothing

  const auto bound = bind("c1");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->communication_attempt_id, "att-1");
  EXPECT_EQ(bound->communication_channel_id, "chan-1");
  EXPECT_EQ(bound->backend_epoch, "epoch-1");
  EXPECT_EQ(bound->lease_generation, 5u);
  EXPECT_EQ(bound->lease_deadline, clock.now + 30s);
  EXPECT_EQ(*registry.get("c1"), *bound);

  EXPECT_EQ(bind("c1", "att-2").error(), Code::attempt_mismatch);
  EXPECT_EQ(registry.get("c1")->communication_attempt_id, "att-1");
}

TEST_F(RegistryTest, BindWithoutChannelReplacesAnEarlierOne) {
  registry.insert(record("c1"));
  bind("c1");
  registry.clear_attempt("c1", std::nullopt);
  const auto rebound =
      registry.bind_attempt("c1", "att-2", "agent-1", "gen-1", std::nullopt, "epoch-2", 1, 10s);
  ASSERT_TRUE(rebound.has_value());
  EXPECT_FALSE(rebound->communication_channel_id.has_value());
  EXPECT_EQ(rebound->lease_generation, 1u);  // set, not compared with the old 5
}

TEST_F(RegistryTest, UpdateLeaseRules) {
  registry.insert(record("c1"));
  EXPECT_EQ(registry.update_lease("c9", "epoch-1", 6, 30s).error(), Code::missing_connection);
  // No epoch yet: nothing to renew.
  EXPECT_EQ(registry.update_lease("c1", "epoch-1", 6, 30s).error(), Code::stale_lease);
  bind("c1");  // generation 5, deadline now + 30 s
  EXPECT_EQ(registry.update_lease("c1", "epoch-2", 6, 30s).error(), Code::stale_lease);
  EXPECT_EQ(registry.update_lease("c1", "epoch-1", 5, 30s).error(), Code::stale_lease);
  EXPECT_EQ(registry.update_lease("c1", "epoch-1", 4, 30s).error(), Code::stale_lease);

  clock.now += 30s - 1ms;
  const auto renewed = registry.update_lease("c1", "epoch-1", 6, 20s);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->lease_generation, 6u);
  EXPECT_EQ(renewed->lease_deadline, clock.now + 20s);

  clock.now += 20s;  // exactly at the deadline: run out
  EXPECT_EQ(registry.update_lease("c1", "epoch-1", 7, 20s).error(), Code::stale_lease);
  EXPECT_EQ(registry.get("c1")->lease_generation, 6u);
}

TEST_F(RegistryTest, LeaseSurvivesClearAttempt) {
  registry.insert(record("c1", /*quick=*/true));
  bind("c1");
  registry.get_mut("c1")->quick->admitted = true;
  const auto before = registry.clear_attempt("c1", std::string("att-1"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->communication_attempt_id, "att-1");  // the copy from before clearing
  EXPECT_TRUE(before->quick->admitted);

  const ConnectionRecord* now = registry.get("c1");
  EXPECT_FALSE(now->communication_attempt_id.has_value());
  EXPECT_FALSE(now->communication_channel_id.has_value());
  EXPECT_FALSE(now->quick->admitted);
  EXPECT_EQ(now->backend_epoch, "epoch-1");
  EXPECT_EQ(now->lease_generation, 5u);
  EXPECT_TRUE(now->lease_deadline.has_value());
  EXPECT_TRUE(registry.update_lease("c1", "epoch-1", 6, 30s).has_value());
}

TEST_F(RegistryTest, ClearAttemptWithExpectedId) {
  registry.insert(record("c1"));
  EXPECT_EQ(registry.clear_attempt("c9", std::nullopt).error(), Code::missing_connection);
  // Expected an attempt while none is bound.
  EXPECT_EQ(registry.clear_attempt("c1", std::string("att-1")).error(), Code::attempt_mismatch);
  bind("c1");
  EXPECT_EQ(registry.clear_attempt("c1", std::string("att-2")).error(), Code::attempt_mismatch);
  EXPECT_EQ(registry.get("c1")->communication_attempt_id, "att-1");
  EXPECT_TRUE(registry.clear_attempt("c1", std::nullopt).has_value());
  EXPECT_TRUE(registry.clear_attempt("c1", std::nullopt).has_value());  // always clears
}

TEST_F(RegistryTest, PendingAcceptLifecycle) {
  ASSERT_TRUE(registry.insert_pending_accept("c1", record("c1")).has_value());
  EXPECT_EQ(registry.insert_pending_accept("c1", record("c2")).error(), Code::accept_pending);
  EXPECT_EQ(registry.get("c2"), nullptr);
  registry.insert(record("c3"));
  EXPECT_EQ(registry.insert_pending_accept("c3", record("c3")).error(), Code::connection_exists);
  EXPECT_EQ(registry.pending_accept_records().size(), 1u);  // no pending entry for c3

  EXPECT_EQ(registry.confirm_accept("c9", "c1").error(), Code::missing_accept);
  EXPECT_EQ(registry.confirm_accept("c1", "c2").error(), Code::accept_mismatch);
  const auto listed = registry.pending_accept_records();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "c1");
  EXPECT_EQ(listed[0].second, record("c1"));

  const auto confirmed = registry.confirm_accept("c1", "c1");
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(*confirmed, record("c1"));
  EXPECT_TRUE(registry.pending_accept_records().empty());
  EXPECT_NE(registry.get("c1"), nullptr);  // accepted, no attempt
  EXPECT_EQ(registry.confirm_accept("c1", "c1").error(), Code::missing_accept);
}

TEST_F(RegistryTest, RejectAndRemoveEndPendingAccepts) {
  registry.insert_pending_accept("c1", record("c1"));
  const auto rejected = registry.reject_accept("c1");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->service_connection_id, "c1");
  EXPECT_EQ(registry.get("c1"), nullptr);
  EXPECT_EQ(registry.reject_accept("c1").error(), Code::missing_accept);

  registry.insert_pending_accept("c2", record("c2"));
  EXPECT_TRUE(registry.remove("c2").has_value());
  EXPECT_EQ(registry.confirm_accept("c2", "c2").error(), Code::missing_accept);
  EXPECT_TRUE(registry.pending_accept_records().empty());
}

TEST_F(RegistryTest, DrainAllAndPerAgent) {
  EXPECT_TRUE(registry.drain().empty());
  registry.insert(record("c1"));
  auto other = record("c2");
  other.agent_instance_id = "agent-2";
  registry.insert(other);
  registry.insert_pending_accept("c3", record("c3"));

  EXPECT_EQ(registry.all().size(), 3u);
  auto mine = registry.for_agent_instance("agent-1");
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
    return a.service_connection_id < b.service_connection_id;
  });
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].service_connection_id, "c1");
  EXPECT_EQ(mine[1].service_connection_id, "c3");
  EXPECT_TRUE(registry.for_agent_instance("agent-9").empty());

  EXPECT_EQ(registry.drain().size(), 3u);
  EXPECT_TRUE(registry.all().empty());
  EXPECT_TRUE(registry.pending_accept_records().empty());
  EXPECT_EQ(registry.confirm_accept("c3", "c3").error(), Code::missing_accept);
}

TEST_F(RegistryTest, HugeValidityNeverOverflows) {
  registry.insert(record("c1"));
  const auto bound = registry.bind_attempt("c1", "att-1", "agent-1", "gen-1", std::nullopt,
                                           "epoch-1", 1, pelm_service::state::Duration::max());
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->lease_deadline, Instant::max());
  EXPECT_TRUE(registry.update_lease("c1", "epoch-1", 2, 30s).has_value());
}

}  // namespace
