#include "pelm-rmm-proto/src/framing/io_error.hpp"

#include <cerrno>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_rmm_proto::framing {

namespace {
IoError::Kind kind_of(int errnum) {
  switch (errnum) {
    case ETIMEDOUT:
      return IoError::Kind::timed_out;
    case EINVAL:
      return IoError::Kind::invalid_input;
    case EACCES:
    case EPERM:
      return IoError::Kind::permission_denied;
    case ENOENT:
      return IoError::Kind::not_found;
    case ECONNREFUSED:
      return IoError::Kind::connection_refused;
    case EINTR:
      return IoError::Kind::interrupted;
    default:
      return IoError::Kind::other;
  }
}
}  // namespace

IoError IoError::from_errno(int errnum) {
  return IoError(kind_of(errnum), errnum, pelm_base::error::os_error_text(errnum));
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError(Kind::other, 0, ec.message());
}

IoError IoError::custom(Kind kind, std::string text) { return IoError(kind, 0, std::move(text)); }
IoError IoError::eof() { return custom(Kind::unexpected_eof, "unexpected end of file"); }
IoError IoError::early_eof() { return custom(Kind::unexpected_eof, "early eof"); }
IoError IoError::write_zero() { return custom(Kind::write_zero, "write zero"); }

}  // namespace pelm_rmm_proto::framing
