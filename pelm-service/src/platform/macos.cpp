#include "pelm-service/src/platform/macos.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux-host/facilities/logind/session_list.hpp"
#include "linux-host/facilities/proc_sys/fact_source.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/platform/macos_sessions.hpp"
#include "pelm-service/src/platform/secure_directory.hpp"

namespace pelm_service::platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool check_external_form(const std::string& text, linux_host::admin::AdminAuthority& authority) {
  if (text.size() != 64) return false;
  linux_host::admin::ExternalForm form{};
  bool valid = true;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      valid = false;
      break;
    }
    form[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  const bool approved = valid && authority.holds_admin_right(form);
  pelm_base::secret::secure_zero(form.data(), form.size());
  return approved;
}

}  // namespace

bool administrator_approved(std::string external_form,
                            linux_host::admin::AdminAuthority& authority) {
  const bool approved = check_external_form(external_form, authority);
  pelm_base::secret::wipe(external_form);
  return approved;
}

bool administrator_approved(std::string external_form) {
  linux_host::admin::TokenStoreAuthority authority;
  return administrator_approved(std::move(external_form), authority);
}

std::string machine_name() {
  using pelm_base::text::to_utf8_lossy;
  using pelm_base::text::trim_unicode_whitespace;
  const std::string computer = to_utf8_lossy(linux_host::facts::computer_name());
  if (const std::string_view name = trim_unicode_whitespace(computer); !name.empty()) {
    return std::string(name);
  }
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) return "";
  const std::size_t len = ::strnlen(buf.data(), buf.size());
  return std::string(trim_unicode_whitespace(to_utf8_lossy(std::string_view(buf.data(), len))));
}

}  // namespace pelm_service::platform

namespace pelm_service::platform::macos {

std::vector<protocol::DiscoveredSession> enumerate_sessions_blocking() {
  const auto list = linux_host::sessions::system_session_list();
  const auto console = linux_host::sessions::system_console();
  linux_host::sessions::PasswdAccounts accounts;
  // Discovery runs on one task at a time; the answers outlive each run.
  static macos_sessions::LogindWaylandBackends wayland;
  return macos_sessions::discover_sessions({*list, *console, accounts, &wayland});
}

std::expected<std::filesystem::path, OsError> current_executable() {
  return pelm_base::process::running_executable_resolved();
}

std::expected<void, OsError> check_service_executable(const std::filesystem::path& canonical,
                                                      std::uint32_t service_uid) {
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return std::unexpected(OsError::last());
  const bool safe = S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == service_uid) &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                    (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (!safe) {
    return std::unexpected(
        OsError::custom(EACCES, "unsafe service executable: " + canonical.string()));
  }
  return {};
}

std::expected<void, OsError> check_executable_ancestors(const std::filesystem::path& canonical) {
  std::filesystem::path dir = canonical.parent_path();
  while (!dir.empty()) {
    if (auto ok = macos_launchd::validate_secure_directory(dir, 0); !ok) {
      macos_launchd::explain_unsafe_executable_directory(dir);
      return ok;
    }
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

std::expected<std::filesystem::path, OsError> verify_service_executable(
    const std::filesystem::path& executable, std::uint32_t service_uid, bool machine_mode) {
  char* resolved = ::realpath(executable.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(OsError::last());
  std::filesystem::path canonical(resolved);
  std::free(resolved);
  if (auto ok = check_service_executable(canonical, service_uid); !ok) {
    return std::unexpected(ok.error());
  }
  if (machine_mode) {
    if (auto ok = check_executable_ancestors(canonical); !ok) return std::unexpected(ok.error());
  }
  return canonical;
}

}  // namespace pelm_service::platform::macos
