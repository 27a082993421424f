// The worker's command line: both option forms, help and version, and the
// refusals with their status and texts.
#include <gtest/gtest.h>

#include "pelm-rmm/src/worker/worker.hpp"

namespace {

using pelm_rmm::worker::Cli;
using pelm_rmm::worker::CliExit;
using pelm_rmm::worker::parse_cli;

std::variant<Cli, CliExit> parse_args(std::vector<std::string> args) { return parse_cli(args); }

TEST(WorkerCli, BothOptionFormsGiveTheSameCommandLine) {
  const Cli want{"/var/run/zedeviv/agent-v1.sock", "4b3c"};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--service-endpoint", "/var/run/zedeviv/agent-v1.sock", "--task-id", "4b3c"},
           {"--task-id=4b3c", "--service-endpoint=/var/run/zedeviv/agent-v1.sock"},
           {"--service-endpoint=/var/run/zedeviv/agent-v1.sock", "--task-id", "4b3c"}}) {
    auto r = parse_args(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(r));
    EXPECT_EQ(std::get<Cli>(r), want);
  }
  // Values are not checked here.
  auto empty = parse_args({"--service-endpoint=", "--task-id="});
  ASSERT_TRUE(std::holds_alternative<Cli>(empty));
  EXPECT_EQ(std::get<Cli>(empty), (Cli{"", ""}));
}

TEST(WorkerCli, HelpVersionAndRefusals) {
  const std::string usage =
      "\n\nUsage: pelm-rmm-worker --service-endpoint <SERVICE_ENDPOINT> --task-id <TASK_ID>\n\n"
      "For more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stdout;
    std::string text;  // a prefix
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, true, "pelm-rmm-worker 0.1.351\n"},
      {{"-V"}, 0, true, "pelm-rmm-worker 0.1.351\n"},
      {{"--help"},
       0,
       true,
       "ZedeVIV task worker (spawned by pelm-service)\n\nUsage: pelm-rmm-worker"},
      {{"--task-id", "t"},
       2,
       false,
       "error: the following required arguments were not provided:\n"
       "  --service-endpoint <SERVICE_ENDPOINT>" +
           usage},
      {{},
       2,
       false,
       "error: the following required arguments were not provided:\n"
       "  --service-endpoint <SERVICE_ENDPOINT>\n  --task-id <TASK_ID>" +
           usage},
      {{"--service-endpoint", "/s", "--task-id", "t", "extra"},
       2,
       false,
       "error: unexpected argument 'extra' found" + usage},
      {{"--service-endpoint", "/s", "--task-id", "t", "--verbose"},
       2,
       false,
       "error: unexpected argument '--verbose' found" + usage},
      {{"--service-endpoint", "/s", "--task-id"},
       2,
       false,
       "error: a value is required for '--task-id <TASK_ID>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {{"--task-id", "a", "--task-id", "b", "--service-endpoint", "/s"},
       2,
       false,
       "error: the argument '--task-id <TASK_ID>' cannot be used multiple times" + usage},
      {{"--service-endpoint", "/s", "--task-id", "\xff"},
       2,
       false,
       "error: invalid UTF-8 was detected in one or more arguments" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    auto r = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.to_stdout, c.to_stdout);
    EXPECT_TRUE(e.text.starts_with(c.text)) << e.text;
  }
}

}  // namespace
