// The command line's names for the machine service's launchd daemon and its
// boot unit (install and uninstall), defined with the installation, whose
// elevated half stops the running service with bootout_machine_service.
#pragma once

#include "pelm-service/src/install/macos/launchd_service.hpp"

namespace pelm_service::cli {

using install::macos::kBootoutLimit;
using install::macos::kForgetLimit;
using install::macos::kForgetPollInterval;
using install::macos::kLaunchctlDomain;
using install::macos::kNoBootLine;
using install::macos::kServiceLabel;
using install::macos::kServicePlistMode;
using install::macos::kServiceTarget;
using install::macos::kSystemctl;
using install::macos::kSystemdUnitMode;
using install::macos::kSystemdUnitName;

using install::macos::LaunchdError;
using install::macos::LaunchdResult;

using install::macos::bootout_machine_service;
using install::macos::check_service_executable;
using install::macos::current_executable;
using install::macos::host_init_is_systemd;
using install::macos::install_systemd_unit;
using install::macos::launchctl_command;
using install::macos::launchctl_failure;
using install::macos::launchctl_job_absent;
using install::macos::launchctl_output_with_timeout;
using install::macos::remove_systemd_unit;
using install::macos::service_plist_text;
using install::macos::systemd_unit_text;
using install::macos::unit_argument;
using install::macos::write_service_plist;
using install::macos::xml_escape;

}  // namespace pelm_service::cli
