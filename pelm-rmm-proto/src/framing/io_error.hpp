// I/O errors of the local byte streams, as values: a kind that callers test
// (a peer that closed shows as unexpected_eof) and a display text.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace pelm_rmm_proto::framing {

class IoError {
 public:
  enum class Kind : std::uint8_t {
    unexpected_eof,
    write_zero,
    timed_out,
    invalid_input,
    invalid_data,
    permission_denied,
    not_found,
    connection_refused,
    interrupted,
    other,
  };

  // The error of errno value `errnum`: "<strerror> (os error N)", its kind
  // taken from the errno value.
  static IoError from_errno(int errnum);
  static IoError from_error_code(const std::error_code& ec);
  // A failure with a fixed text of its own.
  static IoError custom(Kind kind, std::string text);
  // "unexpected end of file" (the stream ended before a frame's length).
  static IoError eof();
  // "early eof" (the stream ended inside a frame's body).
  static IoError early_eof();
  // "write zero" (a write accepted no bytes).
  static IoError write_zero();

  Kind kind() const { return kind_; }
  // The errno value, 0 when the error did not come from the system.
  int code() const { return code_; }
  bool is_eof() const { return kind_ == Kind::unexpected_eof; }
  const std::string& to_string() const { return text_; }

  bool operator==(const IoError&) const = default;

 private:
  IoError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

}  // namespace pelm_rmm_proto::framing
