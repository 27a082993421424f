// The install and uninstall subcommands: the machine service as launchd's
// daemon "com.zedeviv.service".
#pragma once

#include <filesystem>

#include "pelm-base/src/async/task.hpp"
#include "pelm-service/src/cli/run_command.hpp"

namespace pelm_service::cli {

// The installed job file, as the command reports it.
inline constexpr std::string_view kInstalledLine =
    "installed /Library/LaunchDaemons/com.zedeviv.service.plist";
inline constexpr std::string_view kUninstalledLine =
    "stopped and removed macOS LaunchDaemon com.zedeviv.service";

// install, after the common start: loads and validates the configuration,
// requires the device file, checks the executable the daemon will run,
// writes the job file, unloads the old job (its complaints shown, its status
// ignored), loads the new one and prints kInstalledLine.
pelm_base::async::Task<CommandResult> install_service(std::filesystem::path config_path);

// uninstall: bootout_machine_service, then prints kUninstalledLine.
pelm_base::async::Task<CommandResult> uninstall_service();

}  // namespace pelm_service::cli
