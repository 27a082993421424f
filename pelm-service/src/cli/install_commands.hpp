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
// The unit that starts it at boot on a systemd host.
inline constexpr std::string_view kBootLine =
    "enabled systemd unit zedeviv.service: the service starts at boot";
inline constexpr std::string_view kUninstalledLine =
    "stopped and removed macOS LaunchDaemon com.zedeviv.service";

// install, after the common start: loads and validates the configuration,
// requires the device file, checks the executable the daemon will run,
// writes the job file, unloads the old job (its complaints shown, its status
// ignored), loads the new one and prints kInstalledLine; then, on a systemd
// host, installs and enables the boot unit (kBootLine), else prints
// kNoBootLine.
pelm_base::async::Task<CommandResult> install_service(std::filesystem::path config_path);

// uninstall: removes the boot unit, bootout_machine_service, then prints
// kUninstalledLine.
pelm_base::async::Task<CommandResult> uninstall_service();

}  // namespace pelm_service::cli
