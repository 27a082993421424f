#include "pelm-base/src/error/os_error.hpp"

#include <string.h>

#include <string>

namespace pelm_base::error {

namespace {

// GNU strerror_r returns a pointer that may or may not be the buffer; the
// XSI variant returns an int. Accept both so a change of feature macros does
// not break the build.
[[maybe_unused]] const char* message_of(char* result, const char*) { return result; }
[[maybe_unused]] const char* message_of(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  buf[0] = '\0';
  const char* text = message_of(strerror_r(errnum, buf, sizeof buf), buf);
  std::string out = (text != nullptr && *text != '\0') ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

OsError OsError::from_errno(int errnum) { return OsError(errnum, os_error_text(errnum)); }

OsError OsError::last() { return from_errno(errno); }

OsError OsError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return OsError(0, ec.message());
}

OsError OsError::custom(int errnum, std::string text) { return OsError(errnum, std::move(text)); }

}  // namespace pelm_base::error
