#include <gtest/gtest.h>

#include <algorithm>

#include "pelm-service/src/platform/text.hpp"
#include "pelm-service/src/state/agent_outbound_frame.hpp"
#include "pelm-service/src/state/interim.hpp"

namespace platform = pelm_service::platform;
using pelm_service::state::AgentOutboundFrame;
using pelm_service::state::RegistryError;

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: each byte alone
      {"\xE2\x82", "\xEF\xBF\xBD"},              // cut short: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x94", "\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::utf8_lossy(in), out);
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(platform::trim("  a b \t\n"), "a b");
  EXPECT_EQ(platform::trim("\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8"),
            "name");  // NBSP, ideographic, LS
  EXPECT_EQ(platform::trim("\xE2\x80\x8Bname"),
            "\xE2\x80\x8Bname");  // zero-width space is no white space
  EXPECT_EQ(platform::trim(" \xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(platform::trim("   "), "");
  EXPECT_EQ(platform::trimmed_lowercase("  ROOT\xC3\x89  "), "root\xC3\x89");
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

TEST(Interim, WipeClearsTheWholeCapacity) {
  std::string secret(100, 's');
  secret.resize(10);  // 90 bytes of the old text stay beyond the length
  const char* data = secret.data();
  const std::size_t capacity = secret.capacity();
  pelm_service::state::interim::wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), data);
  EXPECT_TRUE(std::all_of(data, data + capacity, [](char c) { return c == 0; }));
}

TEST(RegistryErrorTexts, BothTexts) {
  EXPECT_EQ(RegistryError(RegistryError::Code::missing_agent).to_string(),
            "unknown or expired agent instance");
  EXPECT_EQ(RegistryError(RegistryError::Code::reservation_conflict).to_string(),
            "agent identity conflicts with the pending reservation");
}

}  // namespace
