// The failure of a collector, a system action or a process enumeration, as
// the task executor reports it: a platform call that failed, a refusal for
// lack of rights, a facility this platform does not have, a system I/O
// error, or a blocking-pool job that ended without an outcome.
//
// Collectors fail with ReportError and system actions with ActionError: two
// types with the same cases and one text routine, so that the executor
// tells a report's failure from an action's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pelm_rmm::error {

enum class FailureKind : std::uint8_t { Platform, PermissionDenied, Unsupported, Io, Join };

// "platform API failed: <text>", "permission denied: <text>",
// "not supported on this platform", "<I/O error>", "task join failed: <text>".
std::string failure_text(FailureKind kind, const std::string& text);

template <class Self>
class Failure {
 public:
  using Kind = FailureKind;

  static Self platform(std::string text) { return Self(Kind::Platform, std::move(text)); }
  static Self permission_denied(std::string text) {
    return Self(Kind::PermissionDenied, std::move(text));
  }
  static Self unsupported() { return Self(Kind::Unsupported, {}); }
  // The I/O error's own text ("<strerror> (os error N)").
  static Self io(std::string text) { return Self(Kind::Io, std::move(text)); }
  static Self join(std::string text) { return Self(Kind::Join, std::move(text)); }

  Kind kind() const { return kind_; }
  // The held text (empty for Unsupported).
  const std::string& text() const { return text_; }
  std::string to_string() const { return failure_text(kind_, text_); }

  bool operator==(const Failure&) const = default;

 protected:
  Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  Kind kind_;
  std::string text_;
};

class ReportError final : public Failure<ReportError> {
  friend class Failure<ReportError>;
  using Failure::Failure;
};

class ActionError final : public Failure<ActionError> {
  friend class Failure<ActionError>;
  using Failure::Failure;
};

}  // namespace pelm_rmm::error
