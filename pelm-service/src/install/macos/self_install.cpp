#include "pelm-service/src/install/macos/self_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/cli/launchd_service.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/install/install.hpp"
#include "pelm-service/src/install/machine_state.hpp"
#include "pelm-service/src/install/macos/bundle.hpp"
#include "pelm-service/src/install/macos/tools.hpp"

namespace pelm_service::install::macos {

namespace fs = std::filesystem;
namespace log = pelm_base::log;
namespace paths = pelm_base::paths;
using pelm_base::error::OsError;

namespace {

constexpr std::string_view kTarget = "pelm_service::install";
using Result = std::expected<void, InstallError>;

#ifdef PELM_TEST_HOOKS
const char* step_name(SelfInstallStep step) {
  switch (step) {
    case SelfInstallStep::directories:
      return "directories";
    case SelfInstallStep::copy:
      return "copy";
    case SelfInstallStep::stop_service:
      return "stop_service";
    case SelfInstallStep::move_previous:
      return "move_previous";
    case SelfInstallStep::swap:
      return "swap";
    case SelfInstallStep::link:
      return "link";
    case SelfInstallStep::machine_state:
      return "machine_state";
    case SelfInstallStep::start_service:
      return "start_service";
    case SelfInstallStep::remove_previous:
      return "remove_previous";
  }
  return "?";
}
#endif

Result injected([[maybe_unused]] const SelfInstallOptions& options,
                [[maybe_unused]] SelfInstallStep step) {
#ifdef PELM_TEST_HOOKS
  if (options.fail_at == step) {
    return std::unexpected(
        InstallError::other(std::string("injected failure at ") + step_name(step)));
  }
#endif
  return {};
}

Result last_os_error() { return std::unexpected(InstallError::os(OsError::last())); }

// Whether anything exists at `path` (not following a link there).
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result rename_blocking(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

// What the application link step did, so that a rollback can undo it.
enum class LinkOutcome { created, left_alone };

std::expected<LinkOutcome, InstallError> link_application_blocking(const fs::path& link,
                                                                   const fs::path& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      PELM_WARN(kTarget,
                (link.string() + " exists and is not a link; leaving it in place").c_str());
      return LinkOutcome::left_alone;
    }
    if (::unlink(link.c_str()) != 0) return std::unexpected(InstallError::os(OsError::last()));
  }
  // The platform always has the applications directory; a Linux host may not.
  std::error_code ec;
  if (!fs::exists(link.parent_path(), ec)) {
    fs::create_directories(link.parent_path(), ec);
    ::chmod(link.parent_path().c_str(), 0755);
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return std::unexpected(InstallError::os(OsError::last()));
  }
  return LinkOutcome::created;
}

// Runs an installed bundle's executable with --config <config> install.
Task<Result> install_service_of(const fs::path& bundle, const fs::path& config_path) {
  std::vector<std::string> args{"--config", config_path.string(), "install"};
  co_return co_await run_tool(bundle / kBundleExecutable, std::move(args));
}

// The machine service's removal sequence, its error as text.
Task<std::expected<void, std::string>> stop_machine_service() {
  auto stopped = co_await cli::bootout_machine_service();
  if (!stopped) co_return std::unexpected(stopped.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace

SelfInstallOptions default_self_install_options() {
  SelfInstallOptions options;
  options.stop_machine_service = stop_machine_service;
  return options;
}

InstallPlaces install_places(long pid) {
  InstallPlaces p;
  p.install_root = paths::system(paths::kInstallDir);
  p.installed = p.install_root / "ZedeVIV.app";
  p.staging = p.install_root / (".ZedeVIV.app.new." + std::to_string(pid));
  p.previous = p.install_root / (".ZedeVIV.app.previous." + std::to_string(pid));
  p.application_link = paths::system(paths::kApplicationBundle);
  return p;
}

namespace {

// The state of one run, and the undoing of what it changed.
struct Run {
  SelfInstallOptions options;
  InstallPlaces places;
  fs::path config_path;
  bool service_was_installed = false;
  bool staged = false;
  bool moved_previous = false;
  bool swapped = false;
  bool link_created = false;
  std::optional<fs::path> machine_handover;

  Task<void> roll_back(const InstallError& error) {
    PELM_WARN(kTarget, "the installation failed; putting the earlier state back",
              {"error", log::display(error.to_string())});
    if (machine_handover) {
      auto drop = [path = *machine_handover] { ::unlink(path.c_str()); };
      (void)co_await pelm_base::async::run_blocking(drop);
    }
    if (link_created && !moved_previous) {
      // A first install leaves no link behind it; over an earlier install
      // the link names the restored bundle again.
      auto unlink_app = [link = places.application_link] { ::unlink(link.c_str()); };
      (void)co_await pelm_base::async::run_blocking(unlink_app);
    }
    if (swapped) {
      auto removed = co_await remove_tree(places.installed);
      if (!removed) {
        PELM_ERROR(kTarget, "the new bundle could not be taken away again",
                   {"error", log::display(removed.error().to_string())});
      }
    }
    if (moved_previous) {
      auto back = [from = places.previous, to = places.installed] {
        return rename_blocking(from, to);
      };
      auto restored = co_await on_blocking_pool(back);
      if (!restored) {
        PELM_ERROR(kTarget, "the earlier bundle could not be put back",
                   {"error", log::display(restored.error().to_string())},
                   {"path", log::display(places.previous)});
      }
    }
    if (staged) (void)co_await remove_tree(places.staging);
    if (service_was_installed) {
      auto started = co_await install_service_of(places.installed, config_path);
      if (!started) {
        PELM_ERROR(kTarget, "the earlier machine service could not be started again",
                   {"error", log::display(started.error().to_string())});
      }
    }
  }

  // Runs one step; a failure rolls back and is the result.
  template <class F>
  Task<Result> step(SelfInstallStep which, F& body) {
    Result r = injected(options, which);
    if (r) r = co_await body();
    if (!r) co_await roll_back(r.error());
    co_return r;
  }
};

}  // namespace

Task<Result> self_install(fs::path source_bundle, fs::path portable_handover, fs::path config_path,
                          SelfInstallOptions options) {
  if (::geteuid() != 0) {
    co_return std::unexpected(
        InstallError(InstallError::Kind::PermissionDenied,
                     "self-install runs under the administrator prompt of the launcher"));
  }
  // The whole process, and every tool it starts, runs as root throughout.
  if (::setuid(0) != 0) co_return last_os_error();
  ::umask(077);

  auto canonicalize = [source_bundle]() -> std::expected<fs::path, InstallError> {
    std::error_code ec;
    fs::path canonical = fs::canonical(source_bundle, ec);
    if (ec) return std::unexpected(InstallError::os(OsError::from_error_code(ec)));
    const fs::path exe = canonical / kBundleExecutable;
    struct stat st {};
    if (!bundle_of(exe) || ::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(InstallError(InstallError::Kind::InvalidInput,
                                          canonical.string() + " is not the ZedeVIV bundle"));
    }
    return canonical;
  };
  auto canonical_job = co_await pelm_base::async::run_blocking(canonicalize);
  if (!canonical_job) co_return std::unexpected(InstallError::other("background task failed"));
  if (!*canonical_job) co_return std::unexpected(std::move(canonical_job->error()));
  const fs::path source = std::move(**canonical_job);

  // Read and checked before anything is touched; written at its place once
  // the new bundle is in.
  auto record = co_await read_portable_handover(portable_handover);
  if (!record) co_return std::unexpected(std::move(record.error()));

  Run run;
  run.options = std::move(options);
  run.places = install_places(static_cast<long>(::getpid()));
  run.config_path = std::move(config_path);
  const fs::path config_dir = run.config_path.parent_path();
  if (config_dir.empty()) {
    co_return std::unexpected(InstallError::other("the install configuration has no directory"));
  }

  auto directories = [&]() -> Task<Result> {
    auto r = co_await create_root_directory(run.places.install_root, "0755");
    if (!r) co_return r;
    r = co_await create_root_directory(config_dir, "0700");
    if (!r) co_return r;
    r = co_await create_root_directory(config_dir / "logs", "0700");
    if (!r) co_return r;
    // The platform always has the daemons' directory, which the installed
    // executable writes its job file into; a Linux host may not.
    const fs::path daemons = paths::system(paths::kLaunchDaemonsDir);
    if (!entry_exists(daemons)) r = co_await create_root_directory(daemons, "0755");
    co_return r;
  };
  auto made = co_await run.step(SelfInstallStep::directories, directories);
  if (!made) co_return made;

  auto copy = [&]() -> Task<Result> {
    run.staged = true;
    co_return co_await copy_bundle(source, run.places.staging);
  };
  auto copied = co_await run.step(SelfInstallStep::copy, copy);
  if (!copied) co_return copied;

  // From here no machine service runs until the new one is started (or the
  // former one again, after a failure).
  run.service_was_installed = machine_service_installed();
  auto stop = [&]() -> Task<Result> {
    if (!run.options.stop_machine_service) co_return Result{};
    auto stopped = co_await run.options.stop_machine_service();
    if (!stopped) co_return std::unexpected(InstallError::other(std::move(stopped.error())));
    co_return Result{};
  };
  auto stopped = co_await run.step(SelfInstallStep::stop_service, stop);
  if (!stopped) co_return stopped;

  auto move_previous = [&]() -> Task<Result> {
    auto job = [&places = run.places]() -> std::expected<bool, InstallError> {
      if (!entry_exists(places.installed)) return false;
      auto r = rename_blocking(places.installed, places.previous);
      if (!r) return std::unexpected(std::move(r.error()));
      return true;
    };
    auto moved = co_await pelm_base::async::run_blocking(job);
    if (!moved) co_return std::unexpected(InstallError::other("background task failed"));
    if (!*moved) co_return std::unexpected(std::move(moved->error()));
    run.moved_previous = **moved;
    co_return Result{};
  };
  auto moved = co_await run.step(SelfInstallStep::move_previous, move_previous);
  if (!moved) co_return moved;

  auto swap = [&]() -> Task<Result> {
    auto job = [&places = run.places] { return rename_blocking(places.staging, places.installed); };
    auto r = co_await on_blocking_pool(job);
    if (r) {
      run.staged = false;
      run.swapped = true;
    }
    co_return r;
  };
  auto swapped = co_await run.step(SelfInstallStep::swap, swap);
  if (!swapped) co_return swapped;

  auto link = [&]() -> Task<Result> {
    auto job = [&places = run.places] {
      return link_application_blocking(places.application_link, places.installed);
    };
    auto r = co_await pelm_base::async::run_blocking(job);
    if (!r) co_return std::unexpected(InstallError::other("background task failed"));
    if (!*r) co_return std::unexpected(std::move(r->error()));
    run.link_created = **r == LinkOutcome::created;
    co_return Result{};
  };
  auto linked = co_await run.step(SelfInstallStep::link, link);
  if (!linked) co_return linked;

  auto machine_state = [&]() -> Task<Result> {
    auto state = co_await prepare_machine_state(std::move(*record), run.config_path);
    if (!state) co_return std::unexpected(std::move(state.error()));
    run.config_path = state->config_path;
    run.machine_handover = state->handover_path;
    co_return Result{};
  };
  auto prepared = co_await run.step(SelfInstallStep::machine_state, machine_state);
  if (!prepared) co_return prepared;

  auto start = [&]() -> Task<Result> {
    co_return co_await install_service_of(run.places.installed, run.config_path);
  };
  auto started = co_await run.step(SelfInstallStep::start_service, start);
  if (!started) co_return started;

  // The new service runs: what is left is clean-up, which warns at most.
  co_await remove_portable_handover(portable_handover);
  Result removed = injected(run.options, SelfInstallStep::remove_previous);
  if (removed) removed = co_await remove_tree(run.places.previous);
  if (!removed) {
    PELM_WARN(kTarget, "the previous installation could not be removed",
              {"error", log::display(removed.error().to_string())},
              {"path", log::display(run.places.previous)});
  }
  co_return Result{};
}

}  // namespace pelm_service::install::macos
