#include "pelm-base/src/process/executable.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace pelm_base::process {

std::expected<std::filesystem::path, error::OsError> running_executable() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(error::OsError::last());
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return std::unexpected(error::OsError::from_errno(ENAMETOOLONG));
  }
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(std::move(buf));
}

std::expected<std::filesystem::path, error::OsError> running_executable_resolved() {
  auto named = running_executable();
  if (!named) return named;
  char* resolved = ::realpath(named->c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(error::OsError::last());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace pelm_base::process
