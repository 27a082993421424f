// Operating-system errors as values.
//
// An OsError carries the errno value of a failed system call and its display
// text, "<strerror> (os error N)", for example
// "No such file or directory (os error 2)". A few failures that have no errno
// of their own (a write that accepts no bytes, a file over a size cap) are
// custom errors: a fixed text with the errno that best names their kind.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace pelm_base::error {

// "<strerror> (os error N)".
std::string os_error_text(int errnum);

class OsError {
 public:
  // The error of errno value `errnum`.
  static OsError from_errno(int errnum);
  // The error of the current errno.
  static OsError last();
  // A system or generic error code keeps its errno; any other category gives
  // a custom error with the code's message.
  static OsError from_error_code(const std::error_code& ec);
  // A failure with its own text; `errnum` names its kind (0 for none).
  static OsError custom(int errnum, std::string text);

  // The errno value (0 for a custom error without a kind).
  int code() const { return code_; }
  bool is_not_found() const { return code_ == ENOENT; }
  bool is_already_exists() const { return code_ == EEXIST; }
  // The display text.
  const std::string& to_string() const { return text_; }

  bool operator==(const OsError&) const = default;

 private:
  OsError(int code, std::string text) : code_(code), text_(std::move(text)) {}

  int code_ = 0;
  std::string text_;
};

}  // namespace pelm_base::error
