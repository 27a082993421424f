// Stopping the machine service before its bundle is replaced.
//
// Stand-in, until the LaunchDaemon commands of the command line land, for
// their removal sequence (cli::bootout_machine_service): the self-install
// calls it through SelfInstallOptions::stop_machine_service, so replacing
// it is one line there.
#pragma once

#include <string>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_service::install::macos {

inline constexpr std::string_view kServiceTarget = "system/com.zedeviv.service";

// launchctl bootout of "system/com.zedeviv.service" within 5 seconds (a job
// already absent counts as stopped); then launchctl print until the job is
// reported absent, at most 100 ms apart and 5 seconds in all ("launchctl
// still reports com.zedeviv.service as loaded"); then the job file is
// removed (a missing file counts as removed).
pelm_base::async::Task<std::expected<void, std::string>> bootout_machine_service();

// Whether launchctl's output says that a job is not loaded.
bool launchctl_job_absent(std::string_view out, std::string_view err);

}  // namespace pelm_service::install::macos
