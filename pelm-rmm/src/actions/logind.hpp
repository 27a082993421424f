// The power and session actions through logind (the client of
// linux-host/facilities/logind/manager.hpp): PowerOff, Reboot and Suspend,
// and TerminateSession for a log-out. Each call returns once logind has
// answered; only an accepted call is success.
//
//   auto r = logind::power(logind::PowerCall::PowerOff, /*interactive=*/false);
//   auto r = logind::log_out();   // the worker's session, else seat0's active one
#pragma once

#include "linux-host/facilities/logind/manager.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::actions::logind {

using Outcome = std::expected<void, error::ActionError>;

using linux_host::logind::method_name;
using linux_host::logind::PowerCall;

// Calls the Manager method with its one boolean argument: whether logind
// may ask the person at the computer to authorize the call.
Outcome power(PowerCall call, bool interactive);

// Ends the login session of the worker (GetSessionByPID), or, for a worker
// outside any session, the active session of seat0; an error when there is
// none to end.
Outcome log_out();

}  // namespace pelm_rmm::actions::logind
