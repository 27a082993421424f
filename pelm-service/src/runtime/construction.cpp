// The service runtime's construction: its members and what they start as.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/platform/host_platform.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"
#include "pelm-service/src/runtime/host.hpp"
#include "pelm-service/src/runtime/runtime.hpp"
#include "pelm-service/src/telemetry/supervisor.hpp"
#include "pelm-service/src/update/updater.hpp"

namespace pelm_service::runtime {

namespace {

std::filesystem::path config_directory(const std::filesystem::path& config_path) {
  const auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The normal form of a configuration's gateway (scheme and authority of its
// control URL).
Result<std::string> normalized_gateway(const config::ServiceConfig& config) {
  auto gateway = config.gateway_url();
  if (!gateway) return std::unexpected(service_error(gateway.error()));
  auto normal = registration::normalize_gateway_url(*gateway, config.allow_insecure_ws);
  if (!normal) return std::unexpected(service_error(normal.error().to_string()));
  return std::move(*normal);
}

}  // namespace

ServiceRuntime::ServiceRuntime(RuntimeParts parts, std::shared_ptr<rmm::RmmSupervisor> rmm_,
                               std::shared_ptr<telemetry::TelemetrySupervisor> telemetry_,
                               std::shared_ptr<rest::RestSlot> rest_)
    : config(std::make_shared<const config::ServiceConfig>(std::move(parts.config))),
      device(std::move(parts.device)),
      host(std::move(parts.host)),
      sessions(std::make_shared<async::Mutex<state::SessionCatalog>>(std::move(parts.catalog))),
      agents(state::AgentRegistry::create()),
      rmm(std::move(rmm_)),
      telemetry(std::move(telemetry_)),
      connections(parts.clock
                      ? std::make_shared<async::Mutex<state::ConnectionRegistry>>(parts.clock)
                      : std::make_shared<async::Mutex<state::ConnectionRegistry>>()),
      pending_retargets(std::make_shared<async::Mutex<PendingRetargets>>()),
      backend_epoch(std::make_shared<async::Mutex<std::optional<std::string>>>()),
      rest(std::move(rest_)),
      online(std::make_shared<std::atomic<bool>>(false)),
      windows(std::make_shared<async::Mutex<WindowSupervisor>>()),
      gates(std::make_shared<async::Mutex<gate::QuickGates>>()),
      updater(std::move(parts.updater)),
      update_version(std::make_shared<SharedText>()),
      ipc_events(std::make_shared<async::OnceCell<ipc::AgentIpcEventSender>>()),
      install_running(std::make_shared<std::atomic<bool>>(false)),
      mode(parts.mode),
      config_path(std::move(parts.config_path)),
      clock(parts.clock ? std::move(parts.clock)
                        : std::function<Instant()>([] { return Clock::now(); })) {}

ServiceRuntime::~ServiceRuntime() = default;

std::shared_ptr<ServiceRuntime> ServiceRuntime::assemble(RuntimeParts parts) {
  // Steps 13 and 15: the RMM supervisor over the host and the catalog, the
  // REST slot (empty) and the telemetry supervisor with no policy.
  auto host_platform = std::move(parts.platform);
  auto rmm_supervisor = parts.rmm;
  if (!rmm_supervisor) {
    rmm::RmmSupervisor::Options options;
    options.endpoint = parts.config.local_endpoint;
    options.worker_timeout = from_ms(parts.config.agent_bootstrap_timeout_ms);
    options.service_uid = parts.host ? parts.host->service_uid() : 0;
    rmm_supervisor = rmm::RmmSupervisor::create(std::move(options));
  }
  auto rest_slot = std::make_shared<rest::RestSlot>();
  auto telemetry_supervisor = std::make_shared<telemetry::TelemetrySupervisor>(
      telemetry::starter_of(rmm_supervisor->telemetry_starter()), rest_slot);
  auto runtime = std::shared_ptr<ServiceRuntime>(
      new ServiceRuntime(std::move(parts), std::move(rmm_supervisor),
                         std::move(telemetry_supervisor), std::move(rest_slot)));
  // RMM tasks in a session resolve their target in the runtime's catalog,
  // are launched there through the host platform, and post their results
  // with the current backend session.
  runtime->rmm->attach_sessions(runtime->sessions);
  if (host_platform) runtime->rmm->attach_platform(std::move(host_platform));
  runtime->rmm->attach_rest_slot(runtime->rest);
  return runtime;
}

Task<Result<std::shared_ptr<ServiceRuntime>>> ServiceRuntime::create(
    config::ServiceConfig config, std::filesystem::path config_path) {
  using Out = Result<std::shared_ptr<ServiceRuntime>>;
  // 1. The mode.
  auto detected = mode::ServiceMode::detect(config_path);
  if (!detected) co_return std::unexpected(service_error(detected.error().to_string()));
  // 2. The device file beside the configuration.
  const auto device_path = config::ServiceConfig::device_path(config_path);
  // 3 to 5. The configured and the built-in gateway; a configuration that
  // names its own backend fixes the gateway of a new device record.
  auto configured = normalized_gateway(config);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  auto builtin = normalized_gateway(config::ServiceConfig::defaults());
  if (!builtin) co_return std::unexpected(std::move(builtin.error()));
  const bool gateway_fixed = *configured != *builtin;
  // 6. Load or create the record; an existing one keeps its gateway.
  auto record = co_await device::load_or_create(
      device_path, *configured, pelm_base::secret::SecretString(), gateway_fixed, false);
  if (!record) co_return std::unexpected(service_error(record.error().to_string()));
  // 7 and 8. A stored gateway decides the backend address.
  if (!record->gateway_url.empty()) {
    auto stored =
        registration::normalize_gateway_url(record->gateway_url, config.allow_insecure_ws);
    if (!stored) co_return std::unexpected(service_error(stored.error().to_string()));
    config.backend_control_url = *stored + "/v1/ws";
  }
  // 9. Validation of what the service will run with.
  if (auto valid = config.validate(); !valid) {
    co_return std::unexpected(service_error(valid.error().to_string()));
  }
  // 10. The host platform and its adapter.
  auto made =
      platform::macos::HostPlatform::create(config, *detected, config_directory(config_path));
  if (!made) co_return std::unexpected(service_error(made.error().to_string()));
  std::shared_ptr<const platform::macos::HostPlatform> host_platform = std::move(*made);
  auto host = host_adapter(host_platform);
  // 11 and 12. The first discovery, merged into an empty catalog.
  auto discovered = co_await host->enumerate_sessions();
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  state::SessionCatalog catalog;
  (void)catalog.reconcile(std::move(*discovered));
  // 14. The updater over the "updates" directory beside the configuration.
  auto updater = update::Updater::create(
      config_path, std::chrono::milliseconds(config.backend_connect_timeout_ms));
  if (!updater) co_return std::unexpected(service_error(updater.error().to_string()));
  // 16 and 17.
  RuntimeParts parts;
  parts.config = std::move(config);
  parts.config_path = std::move(config_path);
  parts.mode = *detected;
  parts.device = device::SharedDevice::create(std::move(*record), device_path);
  parts.host = std::move(host);
  parts.platform = std::move(host_platform);
  parts.catalog = std::move(catalog);
  parts.updater = std::move(*updater);
  co_return Out(assemble(std::move(parts)));
}

}  // namespace pelm_service::runtime
