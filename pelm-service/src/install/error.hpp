// The error of the installation and update layers: a kind in the manner of
// an I/O error, and the English text that is shown and logged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_service::install {

class InstallError {
 public:
  enum class Kind : std::uint8_t {
    InvalidInput,
    InvalidData,
    PermissionDenied,
    NotFound,
    TimedOut,
    Unsupported,
    Other,
  };

  InstallError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // A failure with a text of its own.
  static InstallError other(std::string message) {
    return InstallError(Kind::Other, std::move(message));
  }
  // A system error, shown in its system text ("No such file or directory
  // (os error 2)"), its kind from its errno.
  static InstallError os(const pelm_base::error::OsError& e);
  static InstallError from_errno(int errnum);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& to_string() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace pelm_service::install
