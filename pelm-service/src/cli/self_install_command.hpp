// The `self-install` subcommand: the elevated half of the install.
#pragma once

#include <filesystem>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-service/src/cli/cli.hpp"
#include "pelm-service/src/cli/run_command.hpp"

namespace pelm_service::cli {

// Runs the self-install of --bundle with --handover and prints its result
// line on standard output, which the launcher reads: "self-install: ok", or
// "self-install: failed: " and the error, which is then also the command's
// error. `config_path` (the machine configuration unless --config named
// another) is the configuration the installation prepares and installs.
pelm_base::async::Task<CommandResult> self_install_command(std::filesystem::path config_path,
                                                           command::SelfInstall args);

}  // namespace pelm_service::cli
