// The agent registry's operations.
#include "pelm-service/src/state/agent_registry.hpp"

#include <gtest/gtest.h>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/uuid/uuid.hpp"
#include "pelm-service/src/ipc/connection.hpp"

namespace {

namespace async = pelm_base::async;
namespace state = pelm_service::state;
namespace ipc = pelm_service::ipc;
using namespace std::chrono_literals;

class Registry : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> t) {
    return rt.block_on(std::move(t));
  }
  state::AgentKey key{"gen-1", "rc"};
  state::AgentLaunchDetails details{"macos:1", "/opt/agent", std::nullopt, 501u, false};
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "registry-test")};
  std::shared_ptr<state::AgentRegistry> reg = state::AgentRegistry::create();
};

TEST_F(Registry, ASecondPidNeverReplacesTheFirst) {
  auto made = run(reg->reserve(key, details, 10s));
  ASSERT_EQ(made.kind, state::Reserved::Kind::reserved);
  const std::string id = made.reservation->agent_instance_id;
  EXPECT_TRUE(pelm_base::uuid::is_uuid_v4(id));
  EXPECT_TRUE(run(reg->commit_launched_pid(id, 100)));
  auto second = run(reg->commit_launched_pid(id, 200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "agent identity conflicts with the pending reservation");
  auto pending = run(reg->pending_for_instance(id));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->launched_pid, 100);
  auto missing = run(reg->commit_launched_pid("nobody", 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "unknown or expired agent instance");
}

TEST_F(Registry, ReserveGivesTheLaunchUnderWayOrTheLiveAgent) {
  auto a = run(reg->reserve(key, details, 10s));
  auto b = run(reg->reserve(key, details, 10s));
  ASSERT_EQ(b.kind, state::Reserved::Kind::pending);
  EXPECT_EQ(a.reservation->agent_instance_id, b.reservation->agent_instance_id);
  // It authenticates: reserve now gives the live agent.
  auto [tx, rx] = async::channel<state::AgentOutboundFrame>(state::kAgentOutboundCapacity);
  auto attached = run(ipc::attach_authenticated_agent(*reg, *a.reservation, 7, {"video"}, tx));
  ASSERT_TRUE(attached);
  auto live = run(reg->reserve(key, details, 10s));
  ASSERT_EQ(live.kind, state::Reserved::Kind::live);
  EXPECT_EQ(live.handle->pid, 7);
  live.handle.reset();
  // Its connection ends (the writer's receiver goes): a new reservation
  // with a new instance id.
  { auto drop = std::move(rx); }
  auto fresh = run(reg->reserve(key, details, 10s));
  ASSERT_EQ(fresh.kind, state::Reserved::Kind::reserved);
  EXPECT_NE(fresh.reservation->agent_instance_id, a.reservation->agent_instance_id);
  // The entry taken out is handed back.
  ASSERT_TRUE(fresh.stale);
  EXPECT_EQ(fresh.stale->pid, 7);
  EXPECT_FALSE(run(reg->handle(key)));
}

TEST_F(Registry, ExpiredReservationsAreNotFound) {
  auto r = run(reg->reserve(key, details, 0s));
  EXPECT_FALSE(run(reg->pending_for_instance(r.reservation->agent_instance_id)));
  auto cancelled = run(reg->cancel_reservation(r.reservation->agent_instance_id));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(run(reg->cancel_reservation(r.reservation->agent_instance_id)));
}

TEST_F(Registry, WaitForHandleAndDetachByInstance) {
  auto none = run(reg->wait_for_handle(key, 50ms));
  EXPECT_FALSE(none);
  auto r = run(reg->reserve(key, details, 10s));
  auto waiter = rt.spawn(reg->wait_for_handle(key, 20s));
  auto [tx, rx] = async::channel<state::AgentOutboundFrame>(state::kAgentOutboundCapacity);
  ASSERT_TRUE(run(ipc::attach_authenticated_agent(*reg, *r.reservation, 9, {}, tx)));
  auto got = waiter.blocking_join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).agent_instance_id, r.reservation->agent_instance_id);
  EXPECT_TRUE(run(reg->handle_for_instance(key, r.reservation->agent_instance_id)));
  EXPECT_FALSE(run(reg->handle_for_instance(key, "other")));
  // Detaching another instance leaves the live agent alone.
  EXPECT_FALSE(run(ipc::detach_agent(*reg, "other")));
  EXPECT_TRUE(run(reg->handle(key)));
  auto removed = run(ipc::detach_agent(*reg, r.reservation->agent_instance_id));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, key);
  EXPECT_FALSE(run(reg->handle(key)));
}

TEST_F(Registry, AttachRefusesAnotherInstanceOrPid) {
  auto r = run(reg->reserve(key, details, 10s));
  ASSERT_TRUE(run(reg->commit_launched_pid(r.reservation->agent_instance_id, 11)));
  auto [tx, rx] = async::channel<state::AgentOutboundFrame>(state::kAgentOutboundCapacity);
  auto wrong_pid = run(ipc::attach_authenticated_agent(*reg, *r.reservation, 12, {}, tx));
  ASSERT_FALSE(wrong_pid);
  EXPECT_EQ(wrong_pid.error().to_string(), "agent identity conflicts with the pending reservation");
  auto other = *r.reservation;
  other.agent_instance_id = "else";
  auto wrong_id = run(ipc::attach_authenticated_agent(*reg, other, 11, {}, tx));
  ASSERT_FALSE(wrong_id);
  auto [tx2, rx2] = async::channel<state::AgentOutboundFrame>(state::kAgentOutboundCapacity);
  { auto s = std::move(tx); }
  auto nokey = *r.reservation;
  nokey.os_session_generation = "gen-2";
  auto missing = run(ipc::attach_authenticated_agent(*reg, nokey, 11, {}, std::move(tx2)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "unknown or expired agent instance");
  // The refused attach dropped its sender: that queue is closed.
  EXPECT_TRUE(rx2.is_closed());
}

}  // namespace
