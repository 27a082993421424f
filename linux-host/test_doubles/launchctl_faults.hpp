// Failures that tests inject into the launchctl stand-in, honoured only in
// builds with the test hooks (PELM_TEST_HOOKS), by a launchctl that links
// this reader (linux_host_launchctl_faults): it installs itself in the
// stand-in's seam (linux-host/programs/launchctl/faults.hpp) before main.
// Other builds never read the file.
//
// The fixture is <state>/faults.json, an object with
//   "rules": an array of rules, tried in order; the first that matches a
//            run applies to it:
//     "command"  (required) "bootstrap", "bootout", "print", "kickstart",
//                "load", "unload" or "*";
//     "target"   (optional) matches the run's service target
//                ("system/<label>", "gui/501/<label>", "loginwindow/<label>")
//                or any of its arguments;
//     "times"    (optional) how many runs it applies to; counted down in the
//                file; without it, every run;
//     "delay_ms" (optional) a pause before the run goes on;
//     "exit"     (optional) the run does nothing but write "stdout" and
//                "stderr" (texts, optional) and exit with this code;
//     "pid"      (optional, print) the job is reported running with this pid;
//     "stays_loaded_for_prints" (optional, bootout) the job is stopped and
//                removed, but the next N prints of it (-1: every print)
//                still report it loaded (not running);
//   "gone_domains": an array of domains ("gui/501") whose every command
//                fails as launchd's do when a user's session has ended
//                (exit code 125).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "linux-host/programs/launchctl/faults.hpp"

namespace linux_host::launchctl {

#ifdef PELM_TEST_HOOKS
// The fixture's answers to the seam's two questions (FaultSource).
std::expected<std::optional<FaultRule>, std::string> take_fault(
    const launchd::StateDir& state, std::string_view command, std::span<const std::string> targets);
std::expected<bool, std::string> domain_gone(const launchd::StateDir& state,
                                             const launchd::Domain& domain);
#endif

}  // namespace linux_host::launchctl
