#include "pelm-agent/src/app/run.hpp"

#include <openssl/ssl.h>

#include <variant>

#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-accessibility/src/uiql_worker/worker.hpp"
#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/app/heap.hpp"
#include "pelm-agent/src/logging/agent_log.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-platform/src/mac/power.hpp"

namespace pelm_agent {

namespace {

// The modes whose standard output is a protocol of their own: the snapshot
// worker runs before any logging exists, the UIQL worker logs to its file
// alone (why it has no provider, what the desktop refused).
std::optional<int> run_child_mode(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--machine-tree-worker") {
    return pelm_accessibility::worker();
  }
  if ((args.size() == 2 && args[0] == "--uiql-worker") ||
      (args.size() == 3 && args[0] == "--uiql-worker" && args[2] == "--uiql-actions")) {
    (void)logging::install(/*to_stdout=*/false);
    return pelm_accessibility::uiql_worker::worker_with_actions(args[1], args.size() == 3) ? 0 : 1;
  }
  return std::nullopt;
}

int run_session_agent(AgentArgs args) {
  app::tune_heap_for_sessions();
  // Held for the agent's whole run, ended after the runtime (on Linux it
  // only logs: nothing naps).
  const pelm_platform::mac::imp::AppNapActivity activity;
  pelm_base::async::Runtime runtime(
      pelm_base::async::RuntimeOptions::multi_thread(0, "pelm-agent"));
  const int status = runtime.block_on(app::run(std::move(args)));
  runtime.shutdown();
  return status;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // The TLS library's process-wide set-up, before anything may use it.
  OPENSSL_init_ssl(0, nullptr);
  // Every worker the agent starts is this executable with these arguments
  // in front of its own.
  record_worker_base_args({"agent"});

  if (auto status = run_child_mode(args)) return *status;

  auto started = start_agent(args);
  if (const int* status = std::get_if<int>(&started)) return *status;
  AgentArgs agent = std::move(std::get<AgentArgs>(started));
  if (is_window_role(agent.role)) {
    return finish(ArgsExit{1, {}, "the " + agent.role + " role runs from the windows module\n"});
  }
  return run_session_agent(std::move(agent));
}

}  // namespace pelm_agent
