// The agent module's entry: the table through which the executable runs the
// session agents and the accessibility workers. Everything else in the
// module is reached from it; the module links no window toolkit.
#include <string>
#include <vector>

#include "app/src/module_abi.hpp"
#include "pelm-agent/src/app/run.hpp"

namespace {

int run_agent(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  return pelm_agent::run(args);
}

constexpr ZedevivAgentModule kTable{
    zedeviv::modules::kZedevivAgentModuleVersion,
    sizeof(ZedevivAgentModule),
    run_agent,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZedevivAgentModule* zedeviv_agent_module() {
  return &kTable;
}
