// The UIQL worker's log lines, as the agent's client starts the real worker
// (this build's zedeviv) on a machine where it finds no accessibility
// provider: the client starts a worker for every query then (it drops one
// that has no provider), and each worker logs why.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "pelm-agent/src/logging/agent_log.hpp"
#include "pelm-agent/src/uiql/worker_client.hpp"
#include "pelm-agent/tests/uiql/harness.hpp"
#include "pelm-base/src/async/runtime.hpp"

namespace pelm_agent::uiql_test {
namespace {

namespace fs = std::filesystem;
namespace lg = pelm_agent::logging;
using pelm_accessibility::uiql::Op;
using uiql::QueryError;

TEST(UiqlWorkerLog, EveryStartLogsIntoTheAgentsLogAndLeavesNoFolder) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  // The worker's environment: a state folder of the test's own, and no
  // session bus to find a provider on.
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("PELM_AX_FIXTURE");
  ::unsetenv("PELM_LOG");
  // The agent's own log, as the agent installs it, in a file of the test's.
  const fs::path main = dir.path() / "agent" / "main.log";
  pelm_base::log::reset_for_tests();
  ASSERT_TRUE(pelm_base::log::install(std::make_shared<lg::AgentSubscriber>(
      lg::filter_from_environment(),
      std::make_shared<lg::LogFile>([main] { return main; }, false))));

  async::Runtime rt{async::RuntimeOptions::current_thread()};
  uiql_worker::WorkerClient client(PELM_ZEDEVIV_BINARY, {"agent"}, false);
  constexpr int kStarts = 4;
  for (int i = 0; i < kStarts; ++i) {
    uiql_worker::Query q;
    q.op = Op::Find;
    q.scope.emplace();
    q.selector = "button";
    const auto outcome = rt.block_on(client.exchange(std::move(q)));
    const auto* e = std::get_if<QueryError>(&outcome);
    ASSERT_TRUE(e != nullptr && e->code == "provider_unavailable") << i;
    EXPECT_FALSE(client.worker_pid()) << "a worker without a provider is let go";
  }

  // Each worker's reason, under its own id, in the agent's log (the lines
  // arrive as each worker's pipe is read).
  const std::regex reason(R"(uiql worker id=(\S+) line=.*no accessibility provider reason=)");
  std::set<std::string> ids;
  for (int waited = 0; waited < 100 && ids.size() < kStarts; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ids.clear();
    const std::string text = read_file(main.string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reason);
         it != std::sregex_iterator(); ++it) {
      ids.insert((*it)[1].str());
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kStarts)) << read_file(main.string());
  EXPECT_NE(read_file(main.string()).find("no session bus"), std::string::npos)
      << "the provider's own reason: " << read_file(main.string());
  // No worker made a log folder (nor any other file) under the state folder.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(state / "ZedeVIV" / "logs", ec))
      << "a worker left a folder of its own under " << state;
  pelm_base::log::reset_for_tests();
}

}  // namespace
}  // namespace pelm_agent::uiql_test
