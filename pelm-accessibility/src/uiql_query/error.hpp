// The error record with which the UIQL engine answers every refusal and
// failure, and the engine's fixed codes and messages. Messages never quote
// the offending value, and the accessibility library's own error texts never
// reach a client.
#pragma once

#include <string>
#include <string_view>

namespace pelm_accessibility::uiql {

struct QueryError {
  std::string code;
  std::string message;

  static QueryError create(std::string_view code, std::string_view message);
  // "code: message", for logs.
  std::string to_string() const;

  bool operator==(const QueryError&) const = default;
};

// Every error of the engine, by where it arises.
namespace errors {

inline constexpr std::string_view kInvalidQuery = "invalid_query";
inline constexpr std::string_view kInvalidKey = "invalid_key";
inline constexpr std::string_view kInvalidFields = "invalid_fields";
inline constexpr std::string_view kInvalidSelector = "invalid_selector";
inline constexpr std::string_view kStaleRef = "stale_ref";
inline constexpr std::string_view kProviderError = "provider_error";
inline constexpr std::string_view kScopeUnavailable = "scope_unavailable";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kNotAWindow = "not_a_window";
inline constexpr std::string_view kWindowMinimized = "window_minimized";
inline constexpr std::string_view kWindowChanged = "window_changed";
inline constexpr std::string_view kProviderUnavailable = "provider_unavailable";

inline constexpr std::string_view kInvalidCommandMessage = "Invalid UIQL command";
inline constexpr std::string_view kUsageMessage =
    "Use context; find with scope and selector; or get/children/ancestors with ref";
inline constexpr std::string_view kImageBoundsMessage =
    "Image bounds: 1..4096; JPG quality: 1..100 (default 85); PNG has no quality option";
inline constexpr std::string_view kActionMessage =
    "Action requires ref and only its own arguments; text/value is limited to 4096 UTF-8 bytes";
inline constexpr std::string_view kInvalidKeyMessage =
    "Use a letter, digit, F1-F12, or a named navigation key";
inline constexpr std::string_view kInvalidFieldsMessage =
    "Unknown field; raw platform attributes are not exposed";
inline constexpr std::string_view kSelectorSyntaxMessage =
    "Expected a UIQL role/attribute selector with descendant or child combinators";
inline constexpr std::string_view kSelectorLimitsMessage =
    "Use public attributes, normalized roles, up to four clauses and eight segments; positional "
    "selectors are not supported";
inline constexpr std::string_view kStaleRefMessage =
    "Reference expired or belongs to another session; query context again";
inline constexpr std::string_view kElementGoneMessage =
    "Native element no longer exists; find it again";
inline constexpr std::string_view kProviderErrorMessage =
    "The accessibility provider could not read the requested element";
inline constexpr std::string_view kNoActiveWindowMessage =
    "No active window is exposed by the provider";
inline constexpr std::string_view kNoShellSurfaceMessage = "Requested shell surface is not exposed";
inline constexpr std::string_view kInputGrantMessage = "UIQL action requires the input grant";
inline constexpr std::string_view kNotAWindowMessage =
    "Screenshot requires a native window reference";
inline constexpr std::string_view kWindowMinimizedMessage = "Cannot capture a minimized window";
inline constexpr std::string_view kCaptureFailedMessage =
    "Cannot capture the referenced window with these options";
inline constexpr std::string_view kWindowChangedMessage =
    "Window changed during capture; request another screenshot";
inline constexpr std::string_view kProviderUnavailableMessage =
    "macOS Accessibility or Screen Recording permission is unavailable";

QueryError invalid_command();
QueryError usage();
QueryError image_bounds();
QueryError action();
QueryError invalid_key();
QueryError invalid_fields();
QueryError selector_syntax();
QueryError selector_limits();
QueryError stale_ref();
QueryError element_gone();
QueryError provider_error();
QueryError no_active_window();
QueryError no_shell_surface();
QueryError input_grant();
QueryError not_a_window();
QueryError window_minimized();
// `code` is one of the ten capture failure codes.
QueryError capture_failed(std::string_view code);
QueryError window_changed();
QueryError provider_unavailable();

}  // namespace errors

}  // namespace pelm_accessibility::uiql
