#include "pelm-service/src/cli/launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/cli/panic.hpp"

namespace pelm_service::cli {

namespace {

constexpr std::string_view kRootRefusal =
    "the launcher is for the person at the computer; a privileged process runs `service`";

int fail(std::string_view text) {
  std::string line = "Error: ";
  line.append(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  return 1;
}

// Brings the other running copies of the application to the front. Linux has
// no running-application registry to ask, so there is nothing to activate.
void activate_running_instances() {
  PELM_DEBUG("pelm_service::cli",
             "no other running instances to activate: not available on this platform");
}

}  // namespace

bool machine_service_installed() {
  const std::filesystem::path plist =
      pelm_base::paths::system(pelm_base::paths::kLaunchDaemonPlist);
  struct stat st {};
  if (::lstat(plist.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0;
}

int run_launcher() {
  // An installed machine service runs the launcher windows itself: hand over
  // to them and start nothing here, not even a log.
  if (machine_service_installed()) {
    activate_running_instances();
    return 0;
  }
  abort_on_panic();
  if (::geteuid() == 0) return fail(kRootRefusal);
  // The rest needs the user-mode service on its own thread and the launcher
  // window on this one.
  return fail(
      "launcher mode is not built yet: it needs the service runtime and the launcher window");
}

}  // namespace pelm_service::cli
