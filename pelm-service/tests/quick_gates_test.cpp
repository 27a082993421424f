#include "pelm-service/src/gate/quick_gates.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using pelm_service::gate::Instant;
using pelm_service::gate::PendingConsent;
using pelm_service::gate::PendingJoin;
using pelm_service::gate::QuickGates;

namespace {

const Instant kT0 = Instant{} + 1000h;

PendingConsent consent(std::string request, std::string attempt, std::string window = "win-1") {
  PendingConsent c;
  c.request_id = std::move(request);
  c.service_connection_id = "conn-" + attempt;
  c.communication_attempt_id = std::move(attempt);
  c.agent_instance_id = "agent-1";
  c.operator_id = "op-1";
  c.window_agent_instance_id = std::move(window);
  c.deadline = kT0 + 60s;
  return c;
}

std::vector<std::string> request_ids(const QuickGates& gates) {
  std::vector<std::string> out;
  for (const auto& c : gates.consents()) out.push_back(c.request_id);
  return out;
}

TEST(QuickGatesDenials, LastSixHundredSecondsAndThenForgotten) {
  struct Case {
    std::chrono::duration<double> after;
    bool denied;
  };
  const Case cases[] = {{0s, true}, {599.9s, true}, {600s, false}, {3600s, false}};
  for (const Case& c : cases) {
    QuickGates gates;
    gates.note_denied("op-1", kT0);
    const Instant now = kT0 + std::chrono::duration_cast<Instant::duration>(c.after);
    EXPECT_EQ(gates.operator_denied("op-1", now), c.denied) << c.after.count();
    // Once forgotten, the denial does not come back at an earlier instant.
    if (!c.denied) {
      EXPECT_FALSE(gates.operator_denied("op-1", kT0));
    }
  }
}

TEST(QuickGatesDenials, PerOperatorAndReplacedByALaterDenial) {
  QuickGates gates;
  gates.note_denied("op-1", kT0);
  EXPECT_FALSE(gates.operator_denied("op-2", kT0 + 1s));
  gates.note_denied("op-1", kT0 + 500s);
  EXPECT_TRUE(gates.operator_denied("op-1", kT0 + 900s));
  EXPECT_FALSE(gates.operator_denied("op-1", kT0 + 1100s));
}

TEST(QuickGatesDenials, EntryFromTheFutureStays) {
  QuickGates gates;
  gates.note_denied("op-1", kT0 + 10s);
  EXPECT_TRUE(gates.operator_denied("op-1", kT0));
  EXPECT_TRUE(gates.operator_denied("op-1", kT0 + 609s));
  EXPECT_FALSE(gates.operator_denied("op-1", kT0 + 610s));
}

TEST(QuickGatesPasswords, FiveWrongInSixtySecondsBlockUntilTheFirstAges) {
  QuickGates gates;
  for (int i = 0; i < 5; ++i) gates.note_wrong_password(kT0 + std::chrono::seconds(i));
  EXPECT_FALSE(gates.password_attempt_allowed(kT0 + 4s));
  EXPECT_FALSE(gates.password_attempt_allowed(kT0 + 59s));
  EXPECT_FALSE(gates.password_attempt_allowed(kT0 + 59999ms));
  EXPECT_TRUE(gates.password_attempt_allowed(kT0 + 60s));
  // Four remain until T+61 s, which lets one more wrong password in.
  gates.note_wrong_password(kT0 + 60s);
  EXPECT_FALSE(gates.password_attempt_allowed(kT0 + 60s));
  EXPECT_TRUE(gates.password_attempt_allowed(kT0 + 61s));
}

TEST(QuickGatesPasswords, FourWrongStillAllowAndAFutureEntryStopsThePruning) {
  QuickGates gates;
  for (int i = 0; i < 4; ++i) gates.note_wrong_password(kT0);
  EXPECT_TRUE(gates.password_attempt_allowed(kT0));

  QuickGates future;
  future.note_wrong_password(kT0 + 100s);  // age undefined at T0+70 s: stays, and stops the walk
  for (int i = 0; i < 4; ++i) future.note_wrong_password(kT0);
  EXPECT_FALSE(future.password_attempt_allowed(kT0 + 70s));
  EXPECT_TRUE(future.password_attempt_allowed(kT0 + 160s));
}

TEST(QuickGatesConsents, SecondConsentForTheSameAttemptIsDiscarded) {
  QuickGates gates;
  EXPECT_TRUE(gates.add_consent(consent("r1", "a1")));
  EXPECT_FALSE(gates.add_consent(consent("r2", "a1")));
  EXPECT_TRUE(gates.add_consent(consent("r3", "a2")));
  EXPECT_EQ(request_ids(gates), (std::vector<std::string>{"r1", "r3"}));
}

TEST(QuickGatesConsents, TakeNeedsTheRequestAndTheShowingWindow) {
  QuickGates gates;
  gates.add_consent(consent("r1", "a1", "win-1"));
  EXPECT_FALSE(gates.take_consent("r1", "win-2").has_value());
  EXPECT_FALSE(gates.take_consent("r2", "win-1").has_value());
  ASSERT_EQ(gates.consents().size(), 1u);
  const auto taken = gates.take_consent("r1", "win-1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, consent("r1", "a1", "win-1"));
  EXPECT_TRUE(gates.consents().empty());
  EXPECT_FALSE(gates.take_consent("r1", "win-1").has_value());
}

TEST(QuickGatesConsents, TakingMovesTheLastIntoTheGap) {
  QuickGates gates;
  for (int i = 1; i <= 4; ++i) {
    gates.add_consent(consent("r" + std::to_string(i), "a" + std::to_string(i)));
  }
  ASSERT_TRUE(gates.take_consent_of_attempt("a2").has_value());
  EXPECT_EQ(request_ids(gates), (std::vector<std::string>{"r1", "r4", "r3"}));
  EXPECT_FALSE(gates.take_consent_of_attempt("a2").has_value());
  ASSERT_TRUE(gates.take_consent_of_attempt("a3").has_value());
  EXPECT_EQ(request_ids(gates), (std::vector<std::string>{"r1", "r4"}));
}

TEST(QuickGatesConsents, WalkTakesLapsedOnesInRemovalOrder) {
  QuickGates gates;
  for (int i = 1; i <= 5; ++i) {
    gates.add_consent(consent("r" + std::to_string(i), "a" + std::to_string(i)));
  }
  // r1 and r5 lapse: r1 goes, r5 takes its place and is examined next.
  const auto taken = gates.take_consents_where(
      [](const PendingConsent& c) { return c.request_id == "r1" || c.request_id == "r5"; });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].request_id, "r1");
  EXPECT_EQ(taken[1].request_id, "r5");
  EXPECT_EQ(request_ids(gates), (std::vector<std::string>{"r4", "r2", "r3"}));
}

TEST(QuickGatesJoin, OneSlotReplacedAndTaken) {
  QuickGates gates;
  EXPECT_FALSE(gates.pending_join().has_value());
  gates.pending_join() = PendingJoin{"j1", "Tenant", "Admin", std::nullopt, kT0 + 900s};
  gates.pending_join() = PendingJoin{"j2", "Tenant", "Admin", std::nullopt, kT0 + 901s};
  ASSERT_TRUE(gates.pending_join().has_value());
  EXPECT_EQ(gates.pending_join()->request_id, "j2");
  const auto taken = std::exchange(gates.pending_join(), std::nullopt);
  EXPECT_EQ(taken->request_id, "j2");
  EXPECT_FALSE(gates.pending_join().has_value());
}

}  // namespace
