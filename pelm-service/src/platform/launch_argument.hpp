// The options the service gives the processes it launches ("--agent-instance-id
// ID", "--task-id ID") as they read back from a process's argument vector:
// the launchd jobs look for their own processes with it, and the IPC server
// matches a connected peer to its reservation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelm_service::platform {

// The value of a launch option in an argument vector (argv[0] included in
// the scan): "--name value" or "--name=value"; the first argument that
// matches decides. "--name" as the last argument has no value (absent).
std::optional<std::string> launch_argument(const std::vector<std::string>& args,
                                           std::string_view name);

}  // namespace pelm_service::platform
