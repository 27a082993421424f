// The `update` subcommand: puts a package in place by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-service/src/cli/cli.hpp"
#include "pelm-service/src/cli/run_command.hpp"

namespace pelm_service::cli {

// The version a package's file name carries: the name (after the last "/"
// or "\") must begin with "ZedeVIV-"; the text after it up to the first "-"
// (or the end) must have exactly three parts separated by ".". None
// otherwise.
std::optional<std::string> version_from_package_name(std::string_view from);

// Loads and validates the configuration, downloads a package URL (with
// --sha256) or checks a local package (against --sha256 when given), puts
// it in place of the running bundle, prints "put <path> (<version>) in
// place; restarting the service" and restarts the machine service with
// launchctl kickstart -k.
pelm_base::async::Task<CommandResult> update_command(std::filesystem::path config_path,
                                                     command::Update args);

}  // namespace pelm_service::cli
