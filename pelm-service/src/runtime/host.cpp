#include "pelm-service/src/runtime/host.hpp"

#include <string>
#include <utility>

#include "pelm-service/src/platform/host_platform.hpp"

namespace pelm_service::runtime {

namespace {

class PlatformHost final : public HostAdapter {
 public:
  explicit PlatformHost(std::shared_ptr<const platform::macos::HostPlatform> platform)
      : platform_(std::move(platform)) {}

  bool machine_mode() const override { return platform_->machine_mode(); }
  std::uint32_t service_uid() const override { return platform_->service_uid(); }
  std::string agent_executable() const override { return platform_->launchd().executable.string(); }

  Task<Result<std::vector<protocol::DiscoveredSession>>> enumerate_sessions() const override {
    auto found = co_await platform_->enumerate_sessions();
    if (!found) co_return std::unexpected(service_error(found.error().to_string()));
    co_return std::move(*found);
  }

  bool sessions_changed() const override { return platform_->sessions_changed(); }

  Task<Result<void>> terminate_agent(std::uint32_t pid) const override {
    auto ended = co_await platform_->terminate_agent(pid);
    if (!ended) co_return std::unexpected(service_error(ended.error().to_string()));
    co_return Result<void>{};
  }

  Task<Result<std::uint32_t>> launch_agent(
      state::AgentReservation reservation,
      std::shared_ptr<state::AgentRegistry> registry) const override {
    // A copy of the manager keeps the job table alive for the launch.
    const platform::macos_launchd::LaunchdAgentManager manager = platform_->launchd();
    auto launched = co_await manager.launch_agent(std::move(reservation), std::move(registry));
    if (!launched) co_return std::unexpected(service_error(launched.error().to_string()));
    co_return *launched;
  }

 private:
  std::shared_ptr<const platform::macos::HostPlatform> platform_;
};

}  // namespace

std::shared_ptr<HostAdapter> host_adapter(
    std::shared_ptr<const platform::macos::HostPlatform> platform) {
  return std::make_shared<PlatformHost>(std::move(platform));
}

Result<std::shared_ptr<HostAdapter>> platform_host(const config::ServiceConfig& config,
                                                   mode::ServiceMode mode,
                                                   const std::filesystem::path& config_dir) {
  auto platform = platform::macos::HostPlatform::create(config, mode, config_dir);
  if (!platform) return std::unexpected(service_error(platform.error().to_string()));
  return host_adapter(std::move(*platform));
}

}  // namespace pelm_service::runtime
