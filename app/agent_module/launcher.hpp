// Launcher mode: the program opened without arguments. It lives in the agent
// module, which holds the launcher window it runs beside the service.
#pragma once

namespace zedeviv::cli {

// Runs launcher mode and returns the process's exit status.
int run_launcher();

}  // namespace zedeviv::cli
