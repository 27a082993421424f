// The agent's command line: what each argument list makes of the process
// before anything else runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-agent/src/agent_args.hpp"
#include "pelm-agent/src/ui/run_windows.hpp"

namespace {

using pelm_agent::AgentArgs;
using pelm_agent::ArgsExit;
using pelm_agent::kUsage;
using pelm_agent::parse_agent_args;

const std::vector<std::string> kComplete = {"--service-endpoint=/run/s.sock",
                                            "--agent-instance-id=inst",
                                            "--os-session-id=macos:cgs:257",
                                            "--os-session-generation=gen",
                                            "--role=rc",
                                            "--service-bootstrap-timeout-ms=10000"};

std::vector<std::string> complete_with(const std::string& replace_prefix,
                                       const std::string& replacement) {
  std::vector<std::string> out;
  for (const auto& a : kComplete) {
    out.push_back(a.starts_with(replace_prefix) ? replacement : a);
  }
  return out;
}

TEST(AgentArgs, UsageTextHasItsFixedLength) {
  EXPECT_EQ(kUsage.size(), 262u);
  EXPECT_EQ(pelm_agent::kVersion, "pelm-agent 0.1.351\n");
}

TEST(AgentArgs, ExitsOfTheCommandLine) {
  const std::string incomplete = "service-managed agent identity is incomplete\n";
  const std::string timeout = "service bootstrap timeout must be in 1..300000 ms\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, 1, std::string(kUsage), incomplete},
      {"help", {"--help"}, 0, std::string(kUsage), ""},
      {"short help", {"-h"}, 0, std::string(kUsage), ""},
      {"version after a valid option", {"--role=rc", "-V"}, 0, "pelm-agent 0.1.351\n", ""},
      {"unknown before version",
       {"--bogus", "-V"},
       1,
       std::string(kUsage),
       "Unknown argument: --bogus\n"},
      {"separate-word option",
       {"--role", "rc"},
       1,
       std::string(kUsage),
       "Unknown argument: --role\n"},
      {"ui with another argument",
       {"--ui", "--role=rc"},
       1,
       std::string(kUsage),
       "Unknown argument: --ui\n"},
      {"uiql worker with four arguments",
       {"--uiql-worker", "s", "--uiql-actions", "x"},
       1,
       std::string(kUsage),
       "Unknown argument: --uiql-worker\n"},
      {"case matters", {"--Role=rc"}, 1, std::string(kUsage), "Unknown argument: --Role=rc\n"},
      {"timeout zero", complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms=0"), 1,
       "", timeout},
      {"timeout too large",
       complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms=300001"), 1, "",
       timeout},
      {"timeout with plus",
       complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms=+5"), 1, "", timeout},
      {"timeout empty", complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms="), 1,
       "", timeout},
      {"timeout with a letter",
       complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms=12a"), 1, "", timeout},
      {"timeout beyond 64 bits",
       complete_with("--service-bootstrap",
                     "--service-bootstrap-timeout-ms=99999999999999999999999"),
       1, "", timeout},
      {"empty role", complete_with("--role=", "--role="), 1, std::string(kUsage), incomplete},
      {"empty endpoint", complete_with("--service-endpoint=", "--service-endpoint="), 1,
       std::string(kUsage), incomplete},
      {"no timeout", complete_with("--service-bootstrap", "--role=rc"), 1, std::string(kUsage),
       incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_agent_args(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    const auto& exit = std::get<ArgsExit>(r);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.err, c.err);
  }
}

TEST(AgentArgs, ValuesTakenAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string endpoint;
    std::string role;
    std::uint64_t timeout;
  };
  const std::vector<Case> cases = {
      {"complete", kComplete, "/run/s.sock", "rc", 10000},
      {"role omitted", complete_with("--role=", "--service-endpoint=/run/s.sock"), "/run/s.sock",
       "rc", 10000},
      {"unlisted role", complete_with("--role=", "--role=Observer"), "/run/s.sock", "Observer",
       10000},
      {"lowest timeout", complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms=1"),
       "/run/s.sock", "rc", 1},
      {"highest timeout",
       complete_with("--service-bootstrap", "--service-bootstrap-timeout-ms=300000"), "/run/s.sock",
       "rc", 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_agent_args(c.args);
    ASSERT_TRUE(std::holds_alternative<AgentArgs>(r));
    const auto& a = std::get<AgentArgs>(r);
    EXPECT_EQ(a.service_endpoint, c.endpoint);
    EXPECT_EQ(a.role, c.role);
    EXPECT_EQ(a.service_bootstrap_timeout_ms, c.timeout);
    EXPECT_EQ(a.agent_instance_id, "inst");
    EXPECT_EQ(a.os_session_id, "macos:cgs:257");
    EXPECT_EQ(a.os_session_generation, "gen");
  }

  auto repeated = kComplete;
  repeated.push_back("--service-endpoint=/run/last.sock");
  auto r = parse_agent_args(repeated);
  ASSERT_TRUE(std::holds_alternative<AgentArgs>(r));
  EXPECT_EQ(std::get<AgentArgs>(r).service_endpoint, "/run/last.sock");
}

// The executable hands a list to the windows module when the windows
// module's reading of it names a window role (or the preview), and every
// other list, wrong ones too, to the agent module, which reads it alike.
TEST(AgentArgs, WindowRolesAreTheWindowsModules) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool windows;
  } cases[] = {
      {"a session agent", kComplete, false},
      {"the launcher", complete_with("--role=", "--role=launcher"), true},
      {"the permissions window", complete_with("--role=", "--role=permissions"), true},
      {"the registration window", complete_with("--role=", "--role=registration"), true},
      {"the settings preview", {"--ui"}, true},
      {"the preview with more", {"--ui", "--role=rc"}, false},
      {"the last role counts", {"--role=launcher", "--role=clipboard"}, false},
      {"a window role last", {"--role=rc", "--role=registration"}, true},
      {"a role named inside another value", {"--service-endpoint=--role=launcher"}, false},
      {"a role with a suffix", {"--role=launchers"}, false},
      {"no role", {"--version"}, false},
      {"the workers", {"--uiql-worker", "{}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelm_agent::runs_windows(c.args), c.windows);
  }
}

// A list that reaches the windows module for another role (the module
// loaded by hand) is refused, with no window made.
TEST(AgentArgs, TheWindowsModuleRefusesASessionRole) {
  const pelm_agent::ui::Toolkit no_windows{};
  testing::internal::CaptureStderr();
  const int status = pelm_agent::ui::run_windows(kComplete, no_windows);
  const std::string err = testing::internal::GetCapturedStderr();
  pelm_agent::ui::install_toolkit(nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "the rc role runs from the agent module\n");
}

}  // namespace
