// The power and session actions through logind's D-Bus API
// (org.freedesktop.login1.Manager on the system bus): PowerOff, Reboot and
// Suspend, and TerminateSession for a log-out. Each call returns once logind
// has answered; only an accepted call is success.
//
//   auto r = logind::power(logind::PowerCall::PowerOff, /*interactive=*/false);
//   auto r = logind::log_out();   // the worker's session, else seat0's active one
#pragma once

#include <string>

#include "pelm-base/src/expected.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::actions::logind {

using Outcome = std::expected<void, error::ActionError>;

enum class PowerCall { PowerOff, Reboot, Suspend };

// The method's name: "PowerOff", "Reboot", "Suspend".
const char* method_name(PowerCall call);

// Calls the Manager method with its one boolean argument: whether logind
// may ask the person at the computer to authorize the call.
Outcome power(PowerCall call, bool interactive);

// Ends the login session of the worker (GetSessionByPID), or, for a worker
// outside any session, the active session of seat0; an error when there is
// none to end.
Outcome log_out();

#ifdef PELM_TEST_HOOKS
// Test builds: the bus that stands for the system bus (a private bus with a
// fake logind); empty restores the system bus.
void set_bus_address_for_tests(std::string address);
#endif

}  // namespace pelm_rmm::actions::logind
