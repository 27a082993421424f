#include "pelm-service/src/install/error.hpp"

#include <cerrno>

namespace pelm_service::install {

InstallError InstallError::os(const pelm_base::error::OsError& e) {
  Kind kind = Kind::Other;
  switch (e.code()) {
    case ENOENT:
      kind = Kind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = Kind::PermissionDenied;
      break;
    case EINVAL:
      kind = Kind::InvalidInput;
      break;
    case ETIMEDOUT:
      kind = Kind::TimedOut;
      break;
    case ENOTSUP:
      kind = Kind::Unsupported;
      break;
    default:
      break;
  }
  return InstallError(kind, e.to_string());
}

InstallError InstallError::from_errno(int errnum) {
  return os(pelm_base::error::OsError::from_errno(errnum));
}

}  // namespace pelm_service::install
