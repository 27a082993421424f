// The windows module's entry: the table through which the executable runs
// the window roles, the settings preview and launcher mode, with the Qt
// windows installed as the process's toolkit before either runs.
#include <string>
#include <vector>

#include "app/src/module_abi.hpp"
#include "app/windows_module/launcher.hpp"
#include "pelm-agent/src/ui/qt_toolkit/qt_toolkit.hpp"
#include "pelm-agent/src/ui/run_windows.hpp"

namespace {

int run_agent(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  return pelm_agent::ui::run_windows(args, pelm_agent::ui::qt_toolkit());
}

int run_launcher() {
  pelm_agent::ui::install_toolkit(&pelm_agent::ui::qt_toolkit());
  return zedeviv::cli::run_launcher();
}

constexpr ZedevivAgentModule kTable{
    zedeviv::modules::kZedevivAgentModuleVersion,
    sizeof(ZedevivAgentModule),
    run_agent,
    run_launcher,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZedevivAgentModule*
zedeviv_windows_module() {
  return &kTable;
}
