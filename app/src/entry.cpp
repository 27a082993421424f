#include "app/src/entry.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/src/module_abi.hpp"
#include "app/src/modules.hpp"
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

const ZedevivAgentModule* agent_module(std::string& error) {
  auto entry = modules::load_bundle_module(modules::kAgentModuleFile, modules::kAgentModuleEntry);
  if (!entry) {
    error = entry.error();
    return nullptr;
  }
  const ZedevivAgentModule* table = reinterpret_cast<ZedevivAgentModuleEntry>(*entry)();
  if (table == nullptr || table->version != modules::kZedevivAgentModuleVersion ||
      table->size != sizeof(ZedevivAgentModule) || table->run_agent == nullptr ||
      table->run_launcher == nullptr) {
    error = std::string(modules::kAgentModuleFile) + " is not this executable's agent module";
    return nullptr;
  }
  return table;
}

int run_agent(const std::vector<std::string>& args) {
  std::string error;
  const ZedevivAgentModule* module = agent_module(error);
  if (module == nullptr) return fail(error);
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return module->run_agent(static_cast<int>(argv.size()), argv.data());
}

int run_launcher() {
  std::string error;
  const ZedevivAgentModule* module = agent_module(error);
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
