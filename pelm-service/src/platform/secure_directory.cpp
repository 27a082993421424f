#include "pelm-service/src/platform/secure_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "pelm-base/src/log/log.hpp"

namespace pelm_service::platform::macos_launchd {

std::expected<void, pelm_base::error::OsError> validate_secure_directory(
    const std::filesystem::path& path, std::uint32_t policy_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(pelm_base::error::OsError::last());
  const bool secure = S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                      (st.st_uid == 0 || st.st_uid == policy_uid);
  if (!secure) {
    return std::unexpected(
        pelm_base::error::OsError::custom(EACCES, "unsafe service directory: " + path.string()));
  }
  return {};
}

std::string insecure_directory_reason(const std::filesystem::path& path, std::uint32_t policy_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != 0 && st.st_uid != policy_uid) {
    std::string owners = "root";
    if (policy_uid != 0) owners += " or uid " + std::to_string(policy_uid);
    return "is owned by uid " + std::to_string(st.st_uid) + ", not " + owners;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("is writable by group or others (mode ") + mode + ")";
  }
  return {};
}

void explain_unsafe_executable_directory(const std::filesystem::path& dir) {
  const std::string reason = insecure_directory_reason(dir, 0);
  if (reason.empty()) return;
  PELM_ERROR("pelm_service::platform",
             "the service's executable lies below " + dir.string() + ", which " + reason +
                 "; a root service starts only from directories that nobody but root can change: "
                 "put the application in a directory of root's that others cannot write (the "
                 "package installs it in /Library/ZedeVIV)");
}

}  // namespace pelm_service::platform::macos_launchd
