// The roles of the process: the first argument chooses one (the dispatch
// itself is the executable's, app/src/entry.cpp).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace pelm_service::cli {

enum class Role {
  Launcher,            // no arguments
  Agent,               // exactly "agent"
  Worker,              // exactly "worker"
  ServiceCommandLine,  // anything else
};

// The role selected by the arguments that follow the program path.
Role role_of(std::span<const std::string> args);

// The service command line for the arguments that follow the program path:
// parse, run the command, print the outcome; returns 0, 1 or 2.
int run_service_command_line(std::span<const std::string> args);

// The session agent's arguments: those that follow "agent", as text.
std::vector<std::string> agent_arguments(std::span<const std::string> following);

}  // namespace pelm_service::cli
