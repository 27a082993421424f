#include "pelm-service/src/platform/secure_directory.hpp"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace pelm_service::platform::macos_launchd
