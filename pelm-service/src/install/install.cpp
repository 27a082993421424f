#include "pelm-service/src/install/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/session/chooser.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/install/macos/bundle.hpp"

namespace pelm_service::install {

namespace paths = pelm_base::paths;
namespace prompt = linux_host::admin_prompt;
using pelm_base::error::os_error_text;

namespace {

// The running executable as the system names it (not canonicalized).
std::expected<std::string, int> running_executable() {
  auto exe = pelm_base::process::running_executable();
  if (!exe) return std::unexpected(exe.error().code());
  return exe->string();
}

std::string status_text(std::int32_t status) { return std::to_string(status); }

}  // namespace

bool machine_service_installed() {
  struct stat st {};
  const std::filesystem::path plist = paths::system(paths::kLaunchDaemonPlist);
  if (::lstat(plist.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0;
}

std::expected<std::filesystem::path, std::string> source() {
  constexpr std::string_view kCannotFind = "cannot find the running program: ";
  auto exe = running_executable();
  if (!exe) return std::unexpected(std::string(kCannotFind) + os_error_text(exe.error()));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(*exe, ec);
  if (ec) {
    return std::unexpected(std::string(kCannotFind) +
                           pelm_base::error::OsError::from_error_code(ec).to_string());
  }
  auto bundle = macos::bundle_of(canonical);
  if (!bundle)
    return std::unexpected(std::string("ZedeVIV is not running from its application bundle."));
  return *bundle;
}

ElevateResult elevate(const std::filesystem::path& bundle, const std::filesystem::path& handover) {
  const std::shared_ptr<prompt::AdminPrompt> system = prompt::system_prompt();
  return elevate_with(*system, bundle, handover);
}

ElevateResult elevate_with(prompt::AdminPrompt& admin, const std::filesystem::path& bundle,
                           const std::filesystem::path& handover) {
  auto exe = running_executable();
  if (!exe) return std::unexpected(ElevateError::failed("cannot find the running program"));
  const std::vector<std::string> args{"self-install", "--bundle", bundle.string(), "--handover",
                                      handover.string()};
  for (const std::string* s : {&std::as_const(*exe), &args[2], &args[4]}) {
    if (s->find('\0') != std::string::npos) {
      return std::unexpected(ElevateError::failed("the installation path is not usable"));
    }
  }

  std::unique_ptr<prompt::Authorization> auth;
  const std::int32_t created = admin.create(auth);
  if (created != prompt::kStatusSuccess || !auth) {
    return std::unexpected(
        ElevateError::failed("the administrator prompt failed (" + status_text(created) + ")"));
  }
  // Freed exactly once on every path from here, always dropping its rights.
  struct Release {
    prompt::Authorization& auth;
    ~Release() { auth.free(/*destroy_rights=*/true); }
  } release{*auth};

  const std::int32_t granted = auth->copy_rights({.name = std::string(kAdminRight),
                                                  .value = *exe,
                                                  .prompt = std::string(kPromptText),
                                                  .flags = kPromptFlags});
  if (granted != prompt::kStatusSuccess) {
    if (granted == prompt::kStatusCanceled) return std::unexpected(ElevateError::cancelled());
    return std::unexpected(
        ElevateError::failed("the administrator prompt failed (" + status_text(granted) + ")"));
  }

  prompt::PrivilegedOutput output;
  const std::int32_t started = auth->execute_with_privileges(*exe, args, output);
  if (started != prompt::kStatusSuccess) {
    if (started == prompt::kStatusCanceled) return std::unexpected(ElevateError::cancelled());
    return std::unexpected(ElevateError::failed("the installation could not be started (" +
                                                status_text(started) + ")"));
  }
  const std::string text = pelm_base::text::to_utf8_lossy(output.bytes);
  return elevate_outcome(text);
}

ElevateResult elevate_outcome(std::string_view output) {
  std::string_view rest = output;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = pelm_base::text::trim_unicode_whitespace(line);
    if (line.starts_with(kResultPrefix)) {
      const std::string_view result = line.substr(kResultPrefix.size());
      if (result == "ok") return {};
      constexpr std::string_view kFailed = "failed: ";
      if (result.starts_with(kFailed)) {
        return std::unexpected(ElevateError::failed(std::string(result.substr(kFailed.size()))));
      }
      return std::unexpected(ElevateError::failed(std::string(result)));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::unexpected(ElevateError::failed("the installation ended without a result"));
}

}  // namespace pelm_service::install
