#include "pelm-service/src/runtime/host.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "pelm-service/src/platform/macos.hpp"

namespace pelm_service::runtime {

namespace {

// STAND-IN until the launchd agent manager is part of this build: sessions
// are discovered for real, but no agent job can be started, so there is
// never a job to terminate either.
class PlatformHost final : public HostAdapter {
 public:
  PlatformHost(bool machine, std::uint32_t uid, std::string executable)
      : machine_(machine), uid_(uid), executable_(std::move(executable)) {}

  bool machine_mode() const override { return machine_; }
  std::uint32_t service_uid() const override { return uid_; }
  std::string agent_executable() const override { return executable_; }

  Task<Result<std::vector<protocol::DiscoveredSession>>> enumerate_sessions() const override {
    auto discover = [] { return platform::macos::enumerate_sessions_blocking(); };
    auto found = co_await async::run_blocking(discover);
    if (!found) co_return std::unexpected(service_error(found.error().to_string()));
    if (machine_) co_return std::move(*found);
    co_return user_mode_sessions(std::move(*found), uid_);
  }

  Task<Result<void>> terminate_agent(std::uint32_t /*pid*/) const override {
    co_return Result<void>{};
  }

  Task<Result<std::uint32_t>> launch_agent(
      state::AgentReservation /*reservation*/,
      std::shared_ptr<state::AgentRegistry> /*registry*/) const override {
    co_return std::unexpected(service_error("session agents cannot be launched in this build"));
  }

 private:
  bool machine_;
  std::uint32_t uid_;
  std::string executable_;
};

}  // namespace

std::vector<protocol::DiscoveredSession> user_mode_sessions(
    std::vector<protocol::DiscoveredSession> sessions, std::uint32_t uid) {
  std::vector<protocol::DiscoveredSession> kept;
  for (auto& s : sessions) {
    if (!s.login && s.uid && *s.uid == uid) kept.push_back(std::move(s));
  }
  return kept;
}

Result<std::shared_ptr<HostAdapter>> platform_host(const config::ServiceConfig& /*config*/,
                                                   mode::ServiceMode mode,
                                                   const std::filesystem::path& /*config_dir*/) {
  const std::uint32_t uid = ::geteuid();
  const bool machine = mode == mode::ServiceMode::Machine;
  if (!machine && uid == 0) {
    return std::unexpected(service_error(std::string(platform::macos::kUserModeAsRoot)));
  }
  auto running = platform::macos::current_executable();
  if (!running) return std::unexpected(service_error(running.error().to_string()));
  auto checked = platform::macos::verify_service_executable(*running, uid, machine);
  if (!checked) return std::unexpected(service_error(checked.error().to_string()));
  return std::shared_ptr<HostAdapter>(
      std::make_shared<PlatformHost>(machine, uid, checked->string()));
}

}  // namespace pelm_service::runtime
