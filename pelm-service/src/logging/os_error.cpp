#include "pelm-service/src/logging/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace pelm_service::logging::detail {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r, which returns the text (possibly a static string).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace pelm_service::logging::detail
