// Launcher mode: the program opened without arguments.
#pragma once

namespace pelm_service::cli {

// Whether the machine service is installed: its LaunchDaemon job file is a
// regular file owned by root. The name is looked at without following a
// symbolic link, so a link there counts as absent; any failure counts as
// absent.
bool machine_service_installed();

// Runs launcher mode and returns the process's exit status.
int run_launcher();

}  // namespace pelm_service::cli
