// The failure of a collector, a system action or a process enumeration, as
// the task executor reports it: a platform call that failed, a refusal for
// lack of rights, a facility this platform does not have, a system I/O
// error, or a blocking-pool job that ended without an outcome.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pelm_rmm::error {

class ReportError {
 public:
  enum class Kind : std::uint8_t { Platform, PermissionDenied, Unsupported, Io, Join };

  static ReportError platform(std::string text) { return {Kind::Platform, std::move(text)}; }
  static ReportError permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
  }
  static ReportError unsupported() { return {Kind::Unsupported, {}}; }
  // The I/O error's own text ("<strerror> (os error N)").
  static ReportError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ReportError join(std::string text) { return {Kind::Join, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The held text (empty for Unsupported).
  const std::string& text() const { return text_; }

  // "platform API failed: <text>", "permission denied: <text>",
  // "not supported on this platform", "<I/O error>", "task join failed: <text>".
  std::string to_string() const {
    switch (kind_) {
      case Kind::Platform:
        return "platform API failed: " + text_;
      case Kind::PermissionDenied:
        return "permission denied: " + text_;
      case Kind::Unsupported:
        return "not supported on this platform";
      case Kind::Io:
        return text_;
      case Kind::Join:
        return "task join failed: " + text_;
    }
    return text_;
  }

  bool operator==(const ReportError&) const = default;

 private:
  ReportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The system actions fail with the same cases and texts.
using ActionError = ReportError;

}  // namespace pelm_rmm::error
