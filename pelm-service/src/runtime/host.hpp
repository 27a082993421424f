// The service's host adapter over the platform layer: OS-session discovery
// on the blocking pool, and the session agents' launchd jobs.
#pragma once

#include <filesystem>
#include <memory>

#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/mode/service_mode.hpp"
#include "pelm-service/src/runtime/types.hpp"

namespace pelm_service::runtime {

// Refuses user mode as root ("user mode refuses to run as root; install the
// machine service instead") and an executable that is unsafe to start as
// agents (in machine mode also an unsafe directory above it).
Result<std::shared_ptr<HostAdapter>> platform_host(const config::ServiceConfig& config,
                                                   mode::ServiceMode mode,
                                                   const std::filesystem::path& config_dir);

// Keeps the sessions of `uid` that are not the login window, in order.
std::vector<protocol::DiscoveredSession> user_mode_sessions(
    std::vector<protocol::DiscoveredSession> sessions, std::uint32_t uid);

}  // namespace pelm_service::runtime
