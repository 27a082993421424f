// The service's host adapter over the platform layer: OS-session discovery
// on the blocking pool, and the session agents' launchd jobs.
#pragma once

#include <filesystem>
#include <memory>

#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/mode/service_mode.hpp"
#include "pelm-service/src/runtime/types.hpp"

namespace pelm_service::platform::macos {
class HostPlatform;
}

namespace pelm_service::runtime {

// The adapter over the host platform: refuses user mode as root ("user mode
// refuses to run as root; install the machine service instead"), an
// executable that is unsafe to start as agents and, in machine mode, an
// unsafe directory above it.
Result<std::shared_ptr<HostAdapter>> platform_host(const config::ServiceConfig& config,
                                                   mode::ServiceMode mode,
                                                   const std::filesystem::path& config_dir);

// The same over a host platform built elsewhere.
std::shared_ptr<HostAdapter> host_adapter(
    std::shared_ptr<const platform::macos::HostPlatform> platform);

}  // namespace pelm_service::runtime
