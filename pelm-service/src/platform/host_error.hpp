// The error of the host adapter's fallible operations: an operating-system
// error, or a refusal with its own text.
#pragma once

#include <string>

namespace pelm_service::platform {

class HostError {
 public:
  enum class Kind { os, permission_denied, other };

  // An operating-system error: "No such file or directory (os error 2)".
  static HostError os(int errnum);
  // A refusal with a fixed text, of kind permission denied.
  static HostError permission_denied(std::string message);

  Kind kind() const { return kind_; }
  // The errno of an operating-system error; 0 otherwise.
  int os_error() const { return errnum_; }
  const std::string& to_string() const { return message_; }

 private:
  HostError(Kind kind, int errnum, std::string message)
      : kind_(kind), errnum_(errnum), message_(std::move(message)) {}

  Kind kind_;
  int errnum_;
  std::string message_;
};

}  // namespace pelm_service::platform
