// The agent module's entry: the table through which the executable runs the
// agent roles and launcher mode. Everything else in the module is reached
// from these two functions.
#include <string>
#include <vector>

#include "app/agent_module/launcher.hpp"
#include "app/src/module_abi.hpp"
#include "pelm-agent/src/run.hpp"

namespace {

int run_agent(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  return pelm_agent::run(args);
}

int run_launcher() { return zedeviv::cli::run_launcher(); }

constexpr ZedevivAgentModule kTable{
    zedeviv::modules::kZedevivAgentModuleVersion,
    sizeof(ZedevivAgentModule),
    run_agent,
    run_launcher,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZedevivAgentModule* zedeviv_agent_module() {
  return &kTable;
}
