#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::error {

std::string failure_text(FailureKind kind, const std::string& text) {
  switch (kind) {
    case FailureKind::Platform:
      return "platform API failed: " + text;
    case FailureKind::PermissionDenied:
      return "permission denied: " + text;
    case FailureKind::Unsupported:
      return "not supported on this platform";
    case FailureKind::Io:
      return text;
    case FailureKind::Join:
      return "task join failed: " + text;
  }
  return text;
}

}  // namespace pelm_rmm::error
