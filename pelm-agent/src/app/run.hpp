// The entry of the agent module: the session agents and the accessibility
// child workers (agent_args.hpp has the command line and the exit statuses).
#pragma once

#include <string>
#include <vector>

#include "pelm-agent/src/agent_args.hpp"

namespace pelm_agent {

// The process entry for the arguments after `agent`; returns the exit
// status once the chosen mode has ended. Called once, on the main thread.
// A window role is refused: it runs from the windows module.
int run(const std::vector<std::string>& args);

}  // namespace pelm_agent
