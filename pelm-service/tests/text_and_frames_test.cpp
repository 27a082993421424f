#include <gtest/gtest.h>

#include <algorithm>

#include "pelm-service/src/platform/text.hpp"
#include "pelm-service/src/state/agent_outbound_frame.hpp"

namespace platform = pelm_service::platform;
using pelm_service::state::AgentOutboundFrame;
using pelm_service::state::RegistryError;

namespace {

TEST(TrimmedLowercase, UnicodeTrimAsciiLower) {
  EXPECT_EQ(platform::trimmed_lowercase("  ROOT\xC3\x89  "), "root\xC3\x89");
  EXPECT_EQ(platform::trimmed_lowercase("\xC2\xA0LoginWindow\t"), "loginwindow");
}

TEST(AgentOutboundFrame, TakesTheTextAndWipesWhatIsLeftBehind) {
  std::string short_text = "ticket=abc";  // kept in the string's own inline buffer
  const char* inline_buffer = short_text.data();
  AgentOutboundFrame frame(std::move(short_text));
  EXPECT_EQ(frame.size(), 10u);
  EXPECT_EQ(std::string(frame.bytes().begin(), frame.bytes().end()), "ticket=abc");
  EXPECT_TRUE(short_text.empty());
  EXPECT_TRUE(std::all_of(inline_buffer, inline_buffer + 10, [](char c) { return c == 0; }));

  AgentOutboundFrame moved(std::move(frame));
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(moved.size(), 10u);
  AgentOutboundFrame assigned(std::string(4096, 'x'));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 10u);
  EXPECT_TRUE(moved.empty());
}

TEST(RegistryErrorTexts, BothTexts) {
  EXPECT_EQ(RegistryError(RegistryError::Code::missing_agent).to_string(),
            "unknown or expired agent instance");
  EXPECT_EQ(RegistryError(RegistryError::Code::reservation_conflict).to_string(),
            "agent identity conflicts with the pending reservation");
}

}  // namespace
