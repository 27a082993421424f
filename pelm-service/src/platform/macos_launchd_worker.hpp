// Starting the worker process of one RMM task: as a direct child for a task
// that runs as root, as a launchd job in the user's GUI domain for a task in
// a user's session.
#pragma once

#include <optional>

#include "pelm-service/src/platform/macos_launchd.hpp"
#include "pelm-service/src/platform/macos_launchd_agent.hpp"
#include "pelm-service/src/platform/worker_process.hpp"
#include "pelm-service/src/protocol/discovered_session.hpp"

namespace pelm_service::platform::macos_launchd {

// No target: a root child. A target session: a job in gui/<uid>, its PID
// proven before the handle is returned. Session workers are not entered in
// the manager's job map; they share its launch directory, launch rules and
// stale clean-up.
Task<std::expected<WorkerProcess, OsError>> launch_worker(
    LaunchdAgentManager manager, WorkerLaunchRequest request,
    std::optional<protocol::DiscoveredSession> target);

}  // namespace pelm_service::platform::macos_launchd
