#include "pelm-service/src/platform/secure_directory.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace pelm_service::platform::macos_launchd {

std::expected<void, HostError> validate_secure_directory(const std::filesystem::path& path,
                                                         std::uint32_t policy_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(HostError::os(errno));
  const bool secure = S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                      (st.st_uid == 0 || st.st_uid == policy_uid);
  if (!secure) {
    return std::unexpected(
        HostError::permission_denied("unsafe service directory: " + path.string()));
  }
  return {};
}

}  // namespace pelm_service::platform::macos_launchd
