#include "pelm-service/src/cli/run_command.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/log/log.hpp"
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

constexpr std::string_view kTarget = "pelm_service::cli";

// A path as one word of a command line to copy: quoted when it holds
// anything but letters, digits and "/._-+,:@%=".
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The commands that act on the machine service itself: they work only as
// root, which a user who runs them otherwise learns first, before any of the
// files they would read is missed. (self-install, run under the
// administrator prompt, answers its caller with a result line of its own.)
std::optional<std::string_view> root_command_name(const Cli& cli) {
  if (std::holds_alternative<command::Install>(cli.command)) return "install";
  if (std::holds_alternative<command::Uninstall>(cli.command)) return "uninstall";
  if (std::holds_alternative<command::Update>(cli.command)) return "update";
  return std::nullopt;
}

// A command that failed on the configuration or the device file has the
// loader's fixed error ("cannot read service configuration: No such file or
// directory (os error 2)", "device storage I/O failed: ...", "invalid device
// record: ..."); the line beside it names the file and what to do.
void explain_file_failure(const CommandError& error) {
  const std::string& text = error.to_string();
  const std::filesystem::path& config = resolved_config();
  std::error_code ec;
  const std::string init = "zedeviv --config " + shell_word(config.string());
  if (text.starts_with("cannot read service configuration: ") &&
      !std::filesystem::exists(config, ec)) {
    PELM_ERROR(kTarget, "there is no service configuration at " + config.string() +
                            ": make one with `" + init + " init --gw <gateway URL>`");
    return;
  }
  const std::filesystem::path device = device_store(config);
  if (text.starts_with("device storage I/O failed: ") && !std::filesystem::exists(device, ec)) {
    PELM_ERROR(kTarget, "there is no device file at " + device.string() + ": make it with `" +
                            init + " init`");
    return;
  }
  if (text.starts_with("invalid device record: ")) {
    PELM_ERROR(kTarget, "the device file " + device.string() +
                            " cannot be read as this computer's record (it holds the "
                            "enrolment): put back a copy of it if there is one; otherwise move "
                            "it aside and run `" +
                            init + " init`, which enrols the computer anew");
    return;
  }
  if (text.starts_with("device file protection failed: directory ") &&
      text.find(" is writable by group or others") != std::string::npos) {
    const std::string folder = device.parent_path().string();
    PELM_ERROR(kTarget,
               "the device file holds this computer's credential, so it is kept only in "
               "a folder that nobody else can write: close " +
                   folder + " to others (chmod go-w " + shell_word(folder) +
                   ") or keep the configuration in a folder of its own");
  }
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

  if (auto name = root_command_name(cli); name && ::geteuid() != 0) {
    return std::unexpected(CommandError(std::string(*name) +
                                        " needs root: run it as root (sudo zedeviv " +
                                        std::string(*name) + ")"));
  }
  auto result = std::visit(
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
  if (!result) explain_file_failure(result.error());
  return result;
}

}  // namespace pelm_service::cli
