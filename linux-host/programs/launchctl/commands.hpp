// The launchctl stand-in's command line.
//
//   launchctl bootstrap system|gui/<uid> <job file>
//   launchctl bootout system/<label>|gui/<uid>/<label>
//   launchctl print system/<label>|gui/<uid>/<label>
//   launchctl kickstart [-k] [-p] system/<label>|gui/<uid>/<label>
//   launchctl load [-w] [-F] -S LoginWindow <job file>
//   launchctl unload [-w] -S LoginWindow <job file>
//
// Answers, texts and exit codes follow launchd's: success is silent with
// status 0 (print writes the job's description); a job launchd does not
// know is `Could not find service "<label>" in domain for system` with 113
// (print, kickstart), "Boot-out failed: 3: No such process" with 3 (bootout)
// or "Unload failed: 113: Could not find specified service" (unload); a gui
// domain whose user has no account (or that a test declares gone) fails
// every command with 125 and "Domain does not support specified action";
// changes by a caller other than root fail with 1 and "Operation not
// permitted".
//
// Jobs of the system domain run as root (or as their UserName), jobs of
// gui/<uid> as that user, jobs of the login window as root. The job file of
// a system or login-window job must be owned by root and closed to writes by
// group and others, as launchd demands of daemons.
//
// In builds with the test hooks the state directory moves under the test
// root (PELM_TEST_ROOT), failures can be injected (faults.hpp), a job's
// program and output files must lie under the test root (nothing outside it
// is ever started), and jobs get PELM_TEST_ROOT in their environment (and
// PELM_TEST_LOGIND when the stand-in has it).
#pragma once

#include <span>
#include <string>

namespace linux_host::launchctl {

// Runs one command line (the arguments after the program name); returns the
// exit status.
int run(std::span<const std::string> args);

}  // namespace linux_host::launchctl
