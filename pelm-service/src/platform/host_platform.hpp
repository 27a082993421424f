// The machine service's adapter to the host: the service mode with the
// service's uid, and the launchd agent manager through which the runtime
// starts session agents and session workers. Created once by the runtime and
// shared read-only; creating it is where the service checks that the
// executable it will start as agents and workers is safe to start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/mode/service_mode.hpp"
#include "pelm-service/src/platform/macos_launchd_agent.hpp"
#include "pelm-service/src/protocol/discovered_session.hpp"

namespace linux_host::sessions {
class LoginChanges;
}

namespace pelm_service::platform::macos {

using pelm_base::async::Task;
using pelm_base::error::OsError;

class HostPlatform {
 public:
  // `config_dir` (the configuration file's directory, "." when it has none)
  // holds the launch directory in user mode. Refuses user mode as root, an
  // unsafe executable and, in machine mode, an unsafe directory above it.
  static std::expected<std::shared_ptr<const HostPlatform>, OsError> create(
      const config::ServiceConfig& config, mode::ServiceMode mode,
      const std::filesystem::path& config_dir);
  // The same for a given running executable and effective uid.
  static std::expected<std::shared_ptr<const HostPlatform>, OsError> create(
      const config::ServiceConfig& config, mode::ServiceMode mode,
      const std::filesystem::path& config_dir, const std::filesystem::path& running_executable,
      mode::Identity identity);

  // Machine mode, or user mode with the service's uid.
  bool machine_mode() const { return machine_; }
  std::uint32_t service_uid() const { return uid_; }
  const macos_launchd::LaunchdAgentManager& launchd() const { return launchd_; }

  // The OS sessions of the machine, discovered on the blocking pool; in
  // user mode only the service user's own sessions (no login window), in
  // their order.
  Task<std::expected<std::vector<protocol::DiscoveredSession>, OsError>> enumerate_sessions() const;

  // Takes the first launchd job whose committed PID is `pid` out of the job
  // table and terminates it (the job is not put back on failure); success
  // when no job has that PID.
  Task<std::expected<void, OsError>> terminate_agent(std::uint32_t pid) const;

  // Whether the OS sessions may have changed since the last call, asked
  // without waiting (logind's state watched); false where nothing is
  // watched.
  bool sessions_changed() const;

  HostPlatform(bool machine, std::uint32_t uid, macos_launchd::LaunchdAgentManager launchd);

 private:
  bool machine_;
  std::uint32_t uid_;
  macos_launchd::LaunchdAgentManager launchd_;
  std::shared_ptr<linux_host::sessions::LoginChanges> login_changes_;
};

// Keeps the sessions of `uid` that are not the login window, in order.
std::vector<protocol::DiscoveredSession> user_mode_sessions(
    std::vector<protocol::DiscoveredSession> sessions, std::uint32_t uid);

}  // namespace pelm_service::platform::macos
