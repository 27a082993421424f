// Launcher mode: the program opened without arguments. It lives in the
// windows module, which holds the launcher window it runs beside the service.
#pragma once

namespace zedeviv::cli {

// Runs launcher mode and returns the process's exit status. The module's
// entry has installed its toolkit (the settings window comes from it).
int run_launcher();

}  // namespace zedeviv::cli
