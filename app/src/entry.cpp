#include "app/src/entry.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/src/module_abi.hpp"
#include "app/src/modules.hpp"
#include "pelm-agent/src/agent_args.hpp"
#include "pelm-rmm/src/worker/worker.hpp"
#include "pelm-service/src/cli/entry.hpp"

namespace zedeviv {

namespace {

int fail(const std::string& text) {
  const std::string line = "Error: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

struct ModuleFile {
  const char* file;
  const char* entry;
  bool launcher;  // has launcher mode
};

constexpr ModuleFile kAgentModule{modules::kAgentModuleFile, modules::kAgentModuleEntry, false};
constexpr ModuleFile kWindowsModule{modules::kWindowsModuleFile, modules::kWindowsModuleEntry,
                                    true};

const ZedevivAgentModule* load(const ModuleFile& module, std::string& error) {
  auto entry = modules::load_bundle_module(module.file, module.entry);
  if (!entry) {
    error = entry.error();
    return nullptr;
  }
  const ZedevivAgentModule* table = reinterpret_cast<ZedevivAgentModuleEntry>(*entry)();
  if (table == nullptr || table->version != modules::kZedevivAgentModuleVersion ||
      table->size != sizeof(ZedevivAgentModule) || table->run_agent == nullptr ||
      (module.launcher && table->run_launcher == nullptr)) {
    error = std::string(module.file) + " is not this executable's module";
    return nullptr;
  }
  return table;
}

// The window roles and the settings preview run from the windows module,
// everything else after `agent` from the agent module, so that a session
// agent never loads the toolkit.
int run_agent(const std::vector<std::string>& args) {
  std::string error;
  const ZedevivAgentModule* module =
      load(pelm_agent::runs_windows(args) ? kWindowsModule : kAgentModule, error);
  if (module == nullptr) return fail(error);
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return module->run_agent(static_cast<int>(argv.size()), argv.data());
}

int run_launcher() {
  std::string error;
  const ZedevivAgentModule* module = load(kWindowsModule, error);
  if (module == nullptr) return fail(error);
  return module->run_launcher();
}

}  // namespace

int entry(int argc, char** argv) {
  // Every role writes to sockets and pipes whose peer may be gone: a write
  // there must fail with an error rather than end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::span<const std::string> following =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  using pelm_service::cli::Role;
  switch (pelm_service::cli::role_of(args)) {
    case Role::Launcher:
      return run_launcher();
    case Role::Agent:
      return run_agent(pelm_service::cli::agent_arguments(following));
    case Role::Worker:
      return pelm_rmm::worker::run(following);
    case Role::ServiceCommandLine:
      break;
  }
  return pelm_service::cli::run_service_command_line(args);
}

}  // namespace zedeviv
