// The clean-up of launchd jobs left by an earlier run of the service.
//
// Before the first launch of a process, the launch directory is made and
// secured, and every job file left in it (a recovery marker of a job that
// was never removed in order) is booted out of launchd; an agent's marker is
// deleted only once no process of that exact agent is left, a worker's once
// launchd confirmed the job gone. Left-over temporary files of agent job
// writes are deleted; unsafe files are left alone with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-service/src/platform/macos_launchd.hpp"
#include "pelm-service/src/platform/secure_directory.hpp"

namespace pelm_service::platform::macos_launchd {

class LaunchdAgentManager;

// Prepares the launch directory and walks it; the first error ends the walk
// (entries not yet visited stay for the next run).
Task<std::expected<void, OsError>> cleanup_stale_launch_agents(const LaunchdAgentManager& manager);

// (uid, label) of an agent job file name
// ("com.zedeviv.remote-agent.u<uid>.i<hex>.plist"), or none.
std::optional<std::pair<std::uint32_t, std::string>> stale_job_identity(std::string_view name);
// (uid, label) of a worker job file name
// ("com.zedeviv.rmm-worker.u<uid>.t<hex>.plist"), or none.
std::optional<std::pair<std::uint32_t, std::string>> stale_worker_identity(std::string_view name);
// The agent instance id that an agent label was made from: its 32
// hexadecimal digits as 8-4-4-4-12, provided the label rebuilds from it.
std::optional<std::string> stale_agent_instance_id(std::uint32_t uid, std::string_view label);

}  // namespace pelm_service::platform::macos_launchd
