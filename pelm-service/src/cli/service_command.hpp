// The body of the `run` and `service` subcommands: the service itself.
#pragma once

#include <filesystem>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-service/src/cli/run_command.hpp"

namespace pelm_service::cli {

// Loads and validates the configuration, builds the service runtime and runs
// it until it stops; its result is the command's. `managed` (the `service`
// subcommand) also logs a failing run as "managed service entry point
// failed" before returning it.
CommandResult run_service(const std::filesystem::path& config_path, bool managed,
                          pelm_base::async::Runtime& runtime);

}  // namespace pelm_service::cli
