#include "pelm-service/src/cli/run_command.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-service/src/cli/enrolment.hpp"
#include "pelm-service/src/cli/install_commands.hpp"
#include "pelm-service/src/cli/self_install_command.hpp"
#include "pelm-service/src/cli/service_command.hpp"
#include "pelm-service/src/cli/update_command.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/logging/logging.hpp"
#include "pelm-service/src/provision/provision.hpp"

namespace pelm_service::cli {

namespace {

// The asynchronous runtime that the commands share, made on first use.
pelm_base::async::Runtime& command_runtime() {
  static pelm_base::async::Runtime runtime(
      pelm_base::async::RuntimeOptions::multi_thread(0, "pelm-service"));
  return runtime;
}

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The configuration path every subcommand works with: --config, or the
// machine or per-user default by the effective user id, made absolute
// against the current directory without resolving links.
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

// The configuration path, resolved once by the common start.
std::filesystem::path& resolved_config() {
  static std::filesystem::path path;
  return path;
}

// The device record of a configuration path, read as it is on disk.
std::expected<device::DeviceRecord, CommandError> read_device(const std::filesystem::path& path) {
  auto record = command_runtime().block_on(device::load_existing(path));
  if (!record) return std::unexpected(CommandError(record.error().to_string()));
  return std::move(*record);
}

// One body per subcommand. Each receives the parsed command line; the
// configuration path, its resolution and the start of logging come first
// once they exist.

CommandResult init_command(const Cli& /*cli*/, const command::Init& args) {
  provision::InitOptions options;
  options.gateway = args.gw;
  options.config_path = resolved_config();
  options.token_from = args.token_from;
  options.allow_insecure_ws = args.allow_insecure_ws;
  auto done = command_runtime().block_on(provision::initialize_device(std::move(options)));
  if (!done) return std::unexpected(CommandError(done.error().to_string()));
  return {};
}

CommandResult run_foreground(const Cli& /*cli*/) {
  return run_service(resolved_config(), false, command_runtime());
}

CommandResult install_command(const Cli& /*cli*/) {
  return command_runtime().block_on(install_service(resolved_config()));
}

CommandResult uninstall_command(const Cli& /*cli*/) {
  return command_runtime().block_on(uninstall_service());
}

CommandResult service_command(const Cli& /*cli*/) {
  return run_service(resolved_config(), true, command_runtime());
}

CommandResult check_command(const Cli& /*cli*/) {
  const std::filesystem::path& path = resolved_config();
  auto config = config::ServiceConfig::load_for_process(path);
  if (!config) return std::unexpected(CommandError(config.error().to_string()));
  if (auto v = config->validate(); !v) return std::unexpected(CommandError(v.error().to_string()));
  auto record = read_device(device_store(path));
  if (!record) return std::unexpected(std::move(record.error()));
  print_line("configuration is valid");
  return {};
}

CommandResult identity_command(const Cli& /*cli*/) {
  const std::filesystem::path& path = resolved_config();
  // Read, not validated: the identity is shown even for a configuration
  // that would not run.
  auto config = config::ServiceConfig::load_for_process(path);
  if (!config) return std::unexpected(CommandError(config.error().to_string()));
  auto record = read_device(device_store(path));
  if (!record) return std::unexpected(std::move(record.error()));
  // Never a secret of the record: only ids.
  if (record->machine_enrollment_id.empty()) {
    print_line("pending:" + record->swid);
  } else if (record->computer_id.empty()) {
    print_line(record->machine_enrollment_id);
  } else {
    print_line(record->machine_enrollment_id + " " + record->computer_id);
  }
  return {};
}

}  // namespace

CommandResult run_command(const Cli& cli) {
  // The common start of every subcommand. The TLS library's defaults are
  // set up once for the process (a second call does nothing).
  OPENSSL_init_ssl(0, nullptr);
  auto path = configuration_path(cli);
  if (!path) return std::unexpected(std::move(path.error()));
  resolved_config() = std::move(*path);
  const bool managed = std::holds_alternative<command::Service>(cli.command);
  auto logging =
      managed ? logging::initialize_managed(resolved_config()) : logging::initialize_console();
  if (!logging) return std::unexpected(CommandError(logging.error().to_string()));
  // The commands that load the configuration read it with
  // ServiceConfig::load_for_process (init with load_or_create): a root
  // process trusts it only when nobody but root can change the file or any
  // directory above it, and reads what it checked.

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
          return command_runtime().block_on(self_install_command(resolved_config(), args));
        } else if constexpr (std::is_same_v<T, command::Identity>) {
          return identity_command(cli);
        } else {
          static_assert(std::is_same_v<T, command::Update>);
          return command_runtime().block_on(update_command(resolved_config(), args));
        }
      },
      cli.command);
}

}  // namespace pelm_service::cli
