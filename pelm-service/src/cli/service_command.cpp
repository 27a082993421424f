#include "pelm-service/src/cli/service_command.hpp"

#include <string>
#include <utility>

#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::cli {

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;

using RunResult = std::expected<void, std::string>;

// Builds the runtime and runs it. The stop-request watch carries no request
// from this command: its sender lives until the runtime has returned.
async::Task<RunResult> serve(config::ServiceConfig config, std::filesystem::path path) {
  auto built = co_await runtime::ServiceRuntime::create(std::move(config), std::move(path));
  if (!built) co_return std::unexpected(built.error().to_string());
  std::shared_ptr<runtime::ServiceRuntime> service = std::move(*built);
  auto [stop_tx, stop_rx] = async::watch<bool>(false);
  auto ran = co_await service->run_with_signals(std::move(stop_rx));
  if (!ran) co_return std::unexpected(ran.error().to_string());
  co_return RunResult{};
}

}  // namespace

CommandResult run_service(const std::filesystem::path& config_path, bool managed,
                          pelm_base::async::Runtime& runtime) {
  auto config = config::ServiceConfig::load_for_process(config_path);
  if (!config) return std::unexpected(CommandError(config.error().to_string()));
  if (auto valid = config->validate(); !valid) {
    return std::unexpected(CommandError(valid.error().to_string()));
  }
  auto ran = runtime.block_on(serve(std::move(*config), config_path));
  if (ran) return {};
  if (managed) {
    PELM_ERROR("pelm_service::cli", "managed service entry point failed",
               {"error", log::display(ran.error())});
  }
  return std::unexpected(CommandError(std::move(ran.error())));
}

}  // namespace pelm_service::cli
