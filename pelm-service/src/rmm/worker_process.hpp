// The handle of one RMM worker process, as the supervisor and the telemetry
// start know it. It is defined with the launchd jobs that start session
// workers (platform/worker_process.hpp), which hand it out.
#pragma once

#include "pelm-service/src/platform/worker_process.hpp"

namespace pelm_service::rmm {

using pelm_base::async::Task;

using platform::forward_worker_output;
using platform::spawn_root_worker;
using platform::WorkerProcess;

}  // namespace pelm_service::rmm
