// The entry of the windows module: the window roles ("launcher",
// "permissions", "registration") and the settings preview (--ui), with the
// toolkit the module holds (agent_args.hpp has the command line and the exit
// statuses).
#pragma once

#include <string>
#include <vector>

#include "pelm-agent/src/ui/toolkit.hpp"

namespace pelm_agent::ui {

// Installs `toolkit` for the process and runs the role the arguments after
// `agent` name; returns the exit status once it has ended. Called once, on
// the main thread, which becomes the UI thread. Any other role is refused:
// it runs from the agent module.
int run_windows(const std::vector<std::string>& args, const Toolkit& toolkit);

}  // namespace pelm_agent::ui
