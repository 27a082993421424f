// The child-process calls that await on a runtime. They live apart from
// process.hpp so that the many users of its blocking calls do not read the
// asynchronous runtime's headers.
#pragma once

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"

namespace pelm_base::process {

// Runs the command as a job on the blocking pool of the current task's
// runtime. If the awaiting task is cancelled, the child is killed and reaped
// in the background and the cancellation goes on.
async::Task<std::expected<Output, Error>> run_async(Command cmd);

// Waits for the child without blocking the runtime; cancel-safe (the child
// keeps running and can be waited for again).
async::Task<std::expected<ExitStatus, Error>> wait_async(Child& child);

}  // namespace pelm_base::process
