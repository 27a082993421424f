#include "pelm-service/src/platform/host_platform.hpp"

#include <cerrno>

#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/logind/session_list.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/platform/macos.hpp"

namespace pelm_service::platform::macos {

namespace {

namespace async = pelm_base::async;

constexpr std::string_view kLogTarget = "pelm_service::platform::macos";

}  // namespace

std::expected<std::shared_ptr<const HostPlatform>, OsError> HostPlatform::create(
    const config::ServiceConfig& config, mode::ServiceMode mode,
    const std::filesystem::path& config_dir) {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return create(config, mode, config_dir, *exe, mode::Identity::current());
}

std::expected<std::shared_ptr<const HostPlatform>, OsError> HostPlatform::create(
    const config::ServiceConfig& config, mode::ServiceMode mode,
    const std::filesystem::path& config_dir, const std::filesystem::path& running_executable,
    mode::Identity identity) {
  const bool machine = mode == mode::ServiceMode::Machine;
  std::filesystem::path launch_dir;
  std::uint32_t uid = 0;
  if (machine) {
    launch_dir = pelm_base::paths::system(pelm_base::paths::kLaunchAgentsDir);
  } else {
    if (identity.euid == 0)
      return std::unexpected(OsError::custom(EACCES, std::string(kUserModeAsRoot)));
    uid = static_cast<std::uint32_t>(identity.euid);
    launch_dir = (config_dir.empty() ? std::filesystem::path(".") : config_dir) / "launch-agents";
  }
  auto canonical = verify_service_executable(running_executable, uid, machine);
  if (!canonical) return std::unexpected(canonical.error());
  PELM_INFO(kLogTarget, "the service starts its own executable as the agent",
            {"agent", *canonical});
  macos_launchd::LaunchdAgentManager manager(
      std::move(launch_dir), macos_launchd::LaunchPolicy{uid}, *canonical, config.local_endpoint);
  return std::make_shared<const HostPlatform>(uid == 0, uid, std::move(manager));
}

std::vector<protocol::DiscoveredSession> user_mode_sessions(
    std::vector<protocol::DiscoveredSession> sessions, std::uint32_t uid) {
  std::vector<protocol::DiscoveredSession> kept;
  kept.reserve(sessions.size());
  for (auto& s : sessions) {
    if (s.uid == uid && !s.login) kept.push_back(std::move(s));
  }
  return kept;
}

Task<std::expected<std::vector<protocol::DiscoveredSession>, OsError>>
HostPlatform::enumerate_sessions() const {
  auto discover = [] { return enumerate_sessions_blocking(); };
  auto found = co_await async::run_blocking(discover);
  if (!found) co_return std::unexpected(OsError::custom(0, found.error().to_string()));
  if (machine_) co_return std::move(*found);
  co_return user_mode_sessions(std::move(*found), uid_);
}

HostPlatform::HostPlatform(bool machine, std::uint32_t uid,
                           macos_launchd::LaunchdAgentManager launchd)
    : machine_(machine), uid_(uid), launchd_(std::move(launchd)) {
  // Only where the sessions are logind's (a test's fixture list is not).
  if (linux_host::sessions::system_sessions_from_logind()) {
    login_changes_ = std::make_shared<linux_host::sessions::LoginChanges>();
  }
}

bool HostPlatform::sessions_changed() const { return login_changes_ && login_changes_->changed(); }

Task<std::expected<void, OsError>> HostPlatform::terminate_agent(std::uint32_t pid) const {
  auto job = co_await launchd_.take_job_with_pid(pid);
  if (!job) co_return std::expected<void, OsError>{};
  co_return co_await job->terminate();
}

}  // namespace pelm_service::platform::macos
