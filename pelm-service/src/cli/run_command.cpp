#include "pelm-service/src/cli/run_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-service/src/cli/install_commands.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/logging/logging.hpp"

namespace pelm_service::cli {

namespace {

// A command whose body does not exist yet fails with a text that says so;
// it never pretends to have succeeded.
CommandResult not_built(std::string_view what) {
  return std::unexpected(CommandError(std::string(what) + " is not built yet"));
}

// One body per subcommand. Each receives the parsed command line; the
// configuration path, its resolution and the start of logging come first
// once they exist.

CommandResult init_command(const Cli& /*cli*/, const command::Init& /*args*/) {
  return not_built("the init command");
}

CommandResult run_foreground(const Cli& /*cli*/) { return not_built("the run command"); }

// The asynchronous runtime of the commands.
pelm_base::async::Runtime& command_runtime() {
  static pelm_base::async::Runtime runtime(
      pelm_base::async::RuntimeOptions::multi_thread(0, "pelm-service"));
  return runtime;
}

// The configuration path: --config, or the default by the effective user id,
// made absolute against the current directory without resolving links.
std::expected<std::filesystem::path, CommandError> configuration_path(const Cli& cli) {
  const std::filesystem::path path =
      cli.config ? *cli.config : config::ServiceConfig::default_path(::geteuid() == 0);
  if (path.empty()) return std::unexpected(CommandError("cannot make an empty path absolute"));
  if (path.is_absolute()) return path;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CommandError(ec.message()));
  return cwd / path;
}

CommandResult install_command(const Cli& cli) {
  auto path = configuration_path(cli);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto logging = logging::initialize_console(); !logging) {
    return std::unexpected(CommandError(logging.error().to_string()));
  }
  return command_runtime().block_on(install_service(std::move(*path)));
}

CommandResult uninstall_command(const Cli& cli) {
  auto path = configuration_path(cli);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto logging = logging::initialize_console(); !logging) {
    return std::unexpected(CommandError(logging.error().to_string()));
  }
  return command_runtime().block_on(uninstall_service());
}

CommandResult service_command(const Cli& /*cli*/) { return not_built("the service command"); }

CommandResult check_command(const Cli& /*cli*/) { return not_built("the check command"); }

CommandResult self_install_command(const Cli& /*cli*/, const command::SelfInstall& /*args*/) {
  return not_built("the self-install command");
}

CommandResult identity_command(const Cli& /*cli*/) { return not_built("the identity command"); }

CommandResult update_command(const Cli& /*cli*/, const command::Update& /*args*/) {
  return not_built("the update command");
}

}  // namespace

CommandResult run_command(const Cli& cli) {
  return std::visit(
      [&](const auto& args) -> CommandResult {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, command::Init>) {
          return init_command(cli, args);
        } else if constexpr (std::is_same_v<T, command::Run>) {
          return run_foreground(cli);
        } else if constexpr (std::is_same_v<T, command::Install>) {
          return install_command(cli);
        } else if constexpr (std::is_same_v<T, command::Uninstall>) {
          return uninstall_command(cli);
        } else if constexpr (std::is_same_v<T, command::Service>) {
          return service_command(cli);
        } else if constexpr (std::is_same_v<T, command::Check>) {
          return check_command(cli);
        } else if constexpr (std::is_same_v<T, command::SelfInstall>) {
          return self_install_command(cli, args);
        } else if constexpr (std::is_same_v<T, command::Identity>) {
          return identity_command(cli);
        } else {
          static_assert(std::is_same_v<T, command::Update>);
          return update_command(cli, args);
        }
      },
      cli.command);
}

}  // namespace pelm_service::cli
