// The role table and the conversions of the role arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/cli/entry.hpp"

namespace pelm_service::cli {
namespace {

using Args = std::vector<std::string>;

TEST(EntryRoles, OnlyTheExactFirstWordSelectsARole) {
  const struct {
    Args args;
    Role role;
  } cases[] = {
      {{}, Role::Launcher},
      {{"agent"}, Role::Agent},
      {{"agent", "--role=rc"}, Role::Agent},
      {{"worker"}, Role::Worker},
      {{"worker", "--task-id", "t"}, Role::Worker},
      {{"AGENT"}, Role::ServiceCommandLine},
      {{"--agent"}, Role::ServiceCommandLine},
      {{"agent "}, Role::ServiceCommandLine},
      {{"Worker"}, Role::ServiceCommandLine},
      {{"check", "agent"}, Role::ServiceCommandLine},
      {{""}, Role::ServiceCommandLine},
      {{"\xff"}, Role::ServiceCommandLine},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_of(c.args), c.role) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

TEST(EntryRoles, AgentArgumentsReplaceIllFormedBytesWithReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"--role=rc", "--role=rc"},
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // well-formed stays
      {"a\xFFz", "a" + fffd + "z"},
      {"\xC3", fffd},      // truncated at the end
      {"\xE2\x82", fffd},  // one character's valid prefix: one U+FFFD
      {"\xE2\x82z", fffd + "z"},
      {"\xF0\x9F\x98", fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong: each byte on its own
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
  };
  std::vector<std::string> in;
  for (const auto& c : cases) in.push_back(c.in);
  const std::vector<std::string> out = agent_arguments(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i], cases[i].out) << i;
    EXPECT_TRUE(pelm_base::text::is_valid_utf8(out[i])) << i;
    EXPECT_EQ(pelm_base::text::is_valid_utf8(cases[i].in), cases[i].in == cases[i].out) << i;
  }
}

}  // namespace
}  // namespace pelm_service::cli
