// The real executable: which role each argument list reaches, the exit
// status and what is printed where.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pelm-agent/src/agent_args.hpp"
#include "pelm-service/tests/entry_process.hpp"

namespace zedeviv {
namespace {

namespace testing = pelm_service::testing;
using testing::run_program;

TEST(EntryDispatch, ArgumentListsEndWithTheirStatusAndOutput) {
  ASSERT_FALSE(testing::zedeviv_binary().empty());
  const std::string top_usage = "Usage: zedeviv [OPTIONS] <COMMAND>\n";
  const std::string agent_usage(pelm_agent::kUsage);
  const std::string kNoConfig =
      "Error: cannot read service configuration: No such file or directory (os error 2)\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, unless `out_line` is set
    std::string err;  // exact, unless `err_part` is set
    bool err_part = false;
    // `out` is one console log line after its time.
    bool out_line = false;
  } cases[] = {
      {{"--version"}, 0, "pelm-service 0.1.351\n", ""},
      {{"AGENT"},
       2,
       "",
       "error: unrecognized subcommand 'AGENT'\n\n" + top_usage +
           "\nFor more information, try '--help'.\n"},
      {{"--agent"},
       2,
       "",
       "error: unexpected argument '--agent' found\n\n" + top_usage +
           "\nFor more information, try '--help'.\n"},
      {{"--worker"}, 2, "", "error: unexpected argument '--worker' found\n", true},
      {{"update"},
       2,
       "",
       "error: the following required arguments were not provided:\n  --from <FROM>\n",
       true},
      {{"self-install", "--bundle", "x"}, 2, "", "\n  --handover <HANDOVER>\n", true},
      {{"init", "--gw", "\xff"},
       2,
       "",
       "error: invalid UTF-8 was detected in one or more arguments\n",
       true},
      // The agent's own command line (its arguments made valid UTF-8 first).
      {{"agent"}, 1, agent_usage, "service-managed agent identity is incomplete\n"},
      {{"agent", "--role=rc", "\xff"}, 1, agent_usage, "Unknown argument: \xef\xbf\xbd\n"},
      {{"agent", "-V"}, 0, "pelm-agent 0.1.351\n", ""},
      // The worker role has a command line of its own.
      {{"worker", "--task-id", "\xfe"},
       2,
       "",
       "error: invalid UTF-8 was detected in one or more arguments\n",
       true},
      {{"worker", "--task-id", "t"},
       2,
       "",
       "error: the following required arguments were not provided:\n"
       "  --service-endpoint <SERVICE_ENDPOINT>\n",
       true},
      {{"worker", "--version"}, 0, "pelm-rmm-worker 0.1.351\n", ""},
      // Commands that parse reach their bodies (those not built yet say so).
      {{"check"}, 1, "", kNoConfig},
      {{"--config", "/tmp/\xff.json", "check"}, 1, "", kNoConfig},
      // (@ROOT@ stands for the run's test root: the managed log goes beside it.)
      {{"service", "--config", "@ROOT@/c.json"}, 1, "", kNoConfig},
      // (As root: the bundle "b" does not exist.)
      {{"self-install", "--bundle", "b", "--handover", "h"},
       1,
       "self-install: failed: No such file or directory (os error 2)\n",
       "Error: No such file or directory (os error 2)\n"},
      {{"update", "--from", "f", "--version", "X"}, 1, "", kNoConfig},
      // (Beside the error, a line that says what to give instead.)
      {{"init", "--gw", "http://gw.example"},
       1,
       " ERROR the gateway http://gw.example is not encrypted: use wss://HOST[:PORT], or, on a "
       "development stand only, pass --allow-insecure-ws when the configuration is first made\n",
       "Error: invalid registration gateway: insecure gateway is disabled\n",
       false,
       true},
      {{"run"}, 1, "", kNoConfig},
      {{"install"}, 1, "", kNoConfig},
      // Nothing is installed under an empty test root: the removal finds
      // nothing to remove and says it is done.
      {{"uninstall"}, 0, "stopped and removed macOS LaunchDaemon com.zedeviv.service\n", ""},
      {{"identity"}, 1, "", kNoConfig},
      // "agent" and "worker" elsewhere than first are words of the service command line.
      {{"check", "agent"}, 2, "", "error: unexpected argument 'agent' found\n", true},
      {{"--config", "agent", "check"}, 1, "", kNoConfig},
  };
  for (const auto& c : cases) {
    // Each run gets an empty test root, so that commands that reach the
    // machine configuration's path never touch the real one.
    std::string root = "/tmp/pelm-dispatch-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    testing::RunOptions options;
    options.env["PELM_TEST_ROOT"] = root;
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a.starts_with("@ROOT@")) a = root + a.substr(6);
    }
    const auto r = run_program(args, options);
    std::filesystem::remove_all(root);
    const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    if (c.err == kNoConfig && c.args.front() != "service") {
      // What is printed is the console log's line beside the error, which
      // says where the configuration was looked for and how to make it
      // (`service` logs to its managed log instead).
      EXPECT_NE(r.out.find("there is no service configuration at "), std::string::npos) << name;
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << name << "\n" << r.out;
    } else if (c.out_line) {
      EXPECT_TRUE(r.out.ends_with(c.out)) << name << "\n" << r.out;
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << name << "\n" << r.out;
      EXPECT_EQ(r.out.find(' '), r.out.size() - c.out.size()) << name << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << name;
    }
    if (c.err_part) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << name;
    }
  }
}

TEST(EntryDispatch, HelpPagesArePrintedOnStandardOutput) {
  const auto top = run_program({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_TRUE(top.out.starts_with(
      "ZedeVIV privileged machine service\n\nUsage: zedeviv [OPTIONS] <COMMAND>\n"));
  EXPECT_EQ(top.out.find("self-install"), std::string::npos);

  const auto init = run_program({"help", "init"});
  EXPECT_EQ(init.status, 0);
  EXPECT_TRUE(init.out.starts_with(
      "Create the configuration and the device file if absent\n\nUsage: zedeviv init [OPTIONS]\n"));

  const auto update = run_program({"update", "--help"});
  EXPECT_EQ(update.status, 0);
  EXPECT_NE(update.out.find("      --version <VERSION>  Version being installed"),
            std::string::npos);
}

TEST(EntryDispatch, AClosedStandardOutputDoesNotKillTheProcess) {
  // SIGPIPE is ignored before the dispatch: printing the help into a pipe
  // that nobody reads fails quietly instead of killing the process.
  testing::RunOptions options;
  options.stdout_unread = true;
  const auto r = run_program({"--help"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace zedeviv
