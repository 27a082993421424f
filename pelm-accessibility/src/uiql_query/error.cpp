#include "pelm-accessibility/src/uiql_query/error.hpp"

namespace pelm_accessibility::uiql {

QueryError QueryError::create(std::string_view code, std::string_view message) {
  return QueryError{std::string(code), std::string(message)};
}

std::string QueryError::to_string() const { return code + ": " + message; }

namespace errors {

QueryError invalid_command() { return QueryError::create(kInvalidQuery, kInvalidCommandMessage); }
QueryError usage() { return QueryError::create(kInvalidQuery, kUsageMessage); }
QueryError image_bounds() { return QueryError::create(kInvalidQuery, kImageBoundsMessage); }
QueryError action() { return QueryError::create(kInvalidQuery, kActionMessage); }
QueryError invalid_key() { return QueryError::create(kInvalidKey, kInvalidKeyMessage); }
QueryError invalid_fields() { return QueryError::create(kInvalidFields, kInvalidFieldsMessage); }
QueryError selector_syntax() {
  return QueryError::create(kInvalidSelector, kSelectorSyntaxMessage);
}
QueryError selector_limits() {
  return QueryError::create(kInvalidSelector, kSelectorLimitsMessage);
}
QueryError stale_ref() { return QueryError::create(kStaleRef, kStaleRefMessage); }
QueryError element_gone() { return QueryError::create(kStaleRef, kElementGoneMessage); }
QueryError provider_error() { return QueryError::create(kProviderError, kProviderErrorMessage); }
QueryError no_active_window() {
  return QueryError::create(kScopeUnavailable, kNoActiveWindowMessage);
}
QueryError no_shell_surface() {
  return QueryError::create(kScopeUnavailable, kNoShellSurfaceMessage);
}
QueryError input_grant() { return QueryError::create(kPermissionDenied, kInputGrantMessage); }
QueryError not_a_window() { return QueryError::create(kNotAWindow, kNotAWindowMessage); }
QueryError window_minimized() {
  return QueryError::create(kWindowMinimized, kWindowMinimizedMessage);
}
QueryError capture_failed(std::string_view code) {
  return QueryError::create(code, kCaptureFailedMessage);
}
QueryError window_changed() { return QueryError::create(kWindowChanged, kWindowChangedMessage); }
QueryError provider_unavailable() {
  return QueryError::create(kProviderUnavailable, kProviderUnavailableMessage);
}

}  // namespace errors

}  // namespace pelm_accessibility::uiql
