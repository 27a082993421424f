#include "pelm-service/src/cli/install_commands.hpp"

#include <cstdio>
#include <string>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/cli/enrolment.hpp"
#include "pelm-service/src/cli/launchd_service.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/shared.hpp"

namespace pelm_service::cli {

namespace {

namespace async = pelm_base::async;
namespace paths = pelm_base::paths;
namespace process = pelm_base::process;

CommandError error(const LaunchdError& e) { return CommandError(e.to_string()); }

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The device file beside the configuration must load: the daemon is only
// installed for an initialized device. The record itself is not used.
async::Task<CommandResult> require_device(std::filesystem::path config_path) {
  auto record = co_await device::load_existing(device_store(config_path));
  if (!record) co_return std::unexpected(CommandError(record.error().to_string()));
  co_return CommandResult{};
}

}  // namespace

async::Task<CommandResult> install_service(std::filesystem::path config_path) {
  // 1. The configuration, loaded and valid.
  auto load_config = [config_path]() -> CommandResult {
    auto config = config::ServiceConfig::load_for_process(config_path);
    if (!config) return std::unexpected(CommandError(config.error().to_string()));
    if (auto valid = config->validate(); !valid) {
      return std::unexpected(CommandError(valid.error().to_string()));
    }
    return {};
  };
  auto loaded = co_await async::run_blocking(load_config);
  if (!loaded) co_return std::unexpected(CommandError(loaded.error().to_string()));
  if (!*loaded) co_return std::move(*loaded);

  // 2. An initialized device.
  auto device = co_await require_device(config_path);
  if (!device) co_return device;

  // 3. What the daemon will run: this very executable, which nobody but
  // root may be able to replace, since launchd runs it as root.
  auto prepare = [config_path]() -> std::expected<std::string, LaunchdError> {
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
    if (auto safe = check_service_executable(*exe); !safe) return std::unexpected(safe.error());
    // 4. and 5. The configuration path is absolute after the common start.
    std::filesystem::path job_config = config_path;
    if (!job_config.is_absolute()) job_config = std::filesystem::absolute(job_config);
    const std::string text = service_plist_text(*exe, job_config);
    // 6. The job file, replaced whole.
    if (auto written = write_service_plist(paths::system(paths::kLaunchDaemonPlist), text);
        !written) {
      return std::unexpected(written.error());
    }
    return text;
  };
  auto prepared = co_await async::run_blocking(prepare);
  if (!prepared) co_return std::unexpected(CommandError(prepared.error().to_string()));
  if (!*prepared) co_return std::unexpected(error(prepared->error()));

  // 7. Unload whatever runs now. launchctl speaks to the terminal itself and
  // its status does not count. A job that launchctl does not know (a first
  // install) is not unloaded: its complaint that there is no such job would
  // only puzzle the administrator.
  process::Command known = launchctl_command({"print", std::string(kServiceTarget)});
  auto printed = co_await launchctl_output_with_timeout(std::move(known), kBootoutLimit, "print");
  const bool absent =
      printed && !printed->status.success() && launchctl_job_absent(printed->out, printed->err);
  if (!absent) {
    process::Command bootout = launchctl_command({"bootout", std::string(kServiceTarget)});
    bootout.stdout_mode(process::Stdio::Inherit);
    bootout.stderr_mode(process::Stdio::Inherit);
    auto unloaded = co_await process::run_async(std::move(bootout));
    if (!unloaded) co_return std::unexpected(CommandError(unloaded.error().to_string()));
  }

  // 8. Load the new job.
  const std::string plist = paths::system(paths::kLaunchDaemonPlist).string();
  process::Command load = launchctl_command({"bootstrap", std::string(kLaunchctlDomain), plist});
  auto bootstrap = co_await process::run_async(std::move(load));
  if (!bootstrap) co_return std::unexpected(CommandError(bootstrap.error().to_string()));
  if (!bootstrap->status.success()) {
    const std::string err = pelm_base::text::to_utf8_lossy(bootstrap->err);
    co_return std::unexpected(
        CommandError("launchctl bootstrap failed: " +
                     std::string(pelm_base::text::trim_unicode_whitespace(err))));
  }

  // 9.
  print_line(kInstalledLine);

  // At boot a Linux host starts systemd's units, not launchd's jobs.
  if (host_init_is_systemd()) {
    auto unit = co_await install_systemd_unit();
    if (!unit) co_return std::unexpected(error(unit.error()));
    print_line(kBootLine);
  } else {
    print_line(kNoBootLine);
  }
  co_return CommandResult{};
}

async::Task<CommandResult> uninstall_service() {
  auto unit = co_await remove_systemd_unit();
  if (!unit) co_return std::unexpected(error(unit.error()));
  auto removed = co_await bootout_machine_service();
  if (!removed) co_return std::unexpected(error(removed.error()));
  print_line(kUninstalledLine);
  co_return CommandResult{};
}

}  // namespace pelm_service::cli
