// The elevated half of the install: copies the bundle that the person ran
// into a root-owned place, swaps it for an earlier installation, links it
// into /Applications, prepares the machine configuration, device record and
// hand-over file from the portable instance's hand-over file, and lets the
// installed executable install and start the LaunchDaemon.
//
// The run is transactional: the hand-over file is read and checked before
// anything is touched, and a failure at any later step puts back what the
// install had changed (the former bundle, the application link, the
// machine hand-over file) and starts the former machine service again when
// there was one, so that a failed install leaves the machine as it was. The
// portable hand-over file and the former bundle are removed only once the
// new service has been started; failures to remove them are warnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/install/error.hpp"

namespace pelm_service::install::macos {

template <class T>
using Task = pelm_base::async::Task<T>;

// The steps at which a test build can make the install fail.
enum class SelfInstallStep : std::uint8_t {
  directories,
  copy,
  stop_service,
  move_previous,
  swap,
  link,
  machine_state,
  start_service,
  remove_previous,
};

struct SelfInstallOptions {
  // Stops the running machine service and removes its job file.
  std::function<Task<std::expected<void, std::string>>()> stop_machine_service;
  // Test builds only: fails the install at this step with "injected failure
  // at <step>". The member exists in every build, so that the struct has one
  // layout; only the tests' build looks at it.
  std::optional<SelfInstallStep> fail_at;
};

// The default options: the service is stopped with cli::bootout_machine_service.
SelfInstallOptions default_self_install_options();

// Names of the places around the installed bundle, for a process id.
struct InstallPlaces {
  std::filesystem::path install_root;      // "/Library/ZedeVIV"
  std::filesystem::path installed;         // install root / "ZedeVIV.app"
  std::filesystem::path staging;           // install root / ".ZedeVIV.app.new.<pid>"
  std::filesystem::path previous;          // install root / ".ZedeVIV.app.previous.<pid>"
  std::filesystem::path application_link;  // "/Applications/ZedeVIV.app"
};
InstallPlaces install_places(long pid);

// Failures carry the texts of the step that failed ("self-install runs
// under the administrator prompt of the launcher", "<path> is not the
// ZedeVIV bundle", "the hand-over file is missing", "refusing unsafe
// directory <dir>", "<tool> failed: <error>", system errors, ...).
// `config_path` is the command line's configuration (the machine
// configuration unless --config named another): the configuration that is
// prepared and that the installed executable installs the service with.
Task<std::expected<void, InstallError>> self_install(std::filesystem::path source_bundle,
                                                     std::filesystem::path portable_handover,
                                                     std::filesystem::path config_path,
                                                     SelfInstallOptions options);

}  // namespace pelm_service::install::macos
