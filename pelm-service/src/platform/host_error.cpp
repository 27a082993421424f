#include "pelm-service/src/platform/host_error.hpp"

#include <cstring>

#include "fmt/format.h"

namespace pelm_service::platform {

HostError HostError::os(int errnum) {
  // REPLACE: the shared OS-error text of pelm-base once it lands.
  char buf[256];
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return HostError(Kind::os, errnum, fmt::format("{} (os error {})", text, errnum));
}

HostError HostError::permission_denied(std::string message) {
  return HostError(Kind::permission_denied, 0, std::move(message));
}

}  // namespace pelm_service::platform
