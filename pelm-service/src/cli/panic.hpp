// The process-wide policy for faults: an exception that escapes a thread is
// logged and the process aborts.
#pragma once

namespace pelm_service::cli {

// Installs the terminate handler: it logs an ERROR event "service panicked;
// aborting" (target pelm_service::cli, field `panic` with the exception's
// description when there is one), hands over to the handler installed before
// (the standard report on standard error) and aborts. Installing it again
// keeps one handler. From then on an exception that escapes a task or a
// blocking job of the runtime ends the process the same way.
void abort_on_panic();

}  // namespace pelm_service::cli
