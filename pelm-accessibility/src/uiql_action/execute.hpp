// Carrying out an element action through the provider and, for key presses,
// the synthetic-input provider.
#pragma once

#include <memory>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql_action {

// Parent steps the focus procedure takes at most to find the window.
inline constexpr int kMaxAncestry = 24;

// The codes of an action's own failures; a refused permission and a gone
// element answer with the engine's codes (uiql::errors).
inline constexpr std::string_view kElementNotActionable = "element_not_actionable";
inline constexpr std::string_view kFocusFailed = "focus_failed";
inline constexpr std::string_view kUnsupportedAction = "unsupported_action";
inline constexpr std::string_view kActionOutcomeUnknown = "action_outcome_unknown";

inline constexpr std::string_view kNotActionableMessage =
    "Element must be enabled, visible and not minimized";
inline constexpr std::string_view kNoWindowMessage = "No enclosing window is exposed";
inline constexpr std::string_view kAncestryMessage = "Enclosing window exceeds ancestry limit";
inline constexpr std::string_view kFocusUnconfirmedMessage =
    "Could not confirm keyboard focus in the target window";
inline constexpr std::string_view kNoKeyboardMessage = "Native keyboard input is unavailable";
inline constexpr std::string_view kKeyboardFailedMessage =
    "Keyboard input failed; keys were released where possible; inspect the UI before retrying";
inline constexpr std::string_view kPermissionMessage =
    "Native accessibility/input permission is unavailable";
inline constexpr std::string_view kStaleMessage = "Native element no longer exists";
inline constexpr std::string_view kUnsupportedMessage = "The element does not support this action";
inline constexpr std::string_view kNativeFailedMessage =
    "Native action failed; inspect the UI before trying again";

// Enabled, visible, and not minimized (an unknown minimized state passes).
std::expected<void, uiql::QueryError> ensure_actionable(
    const quarl_core::element::ElementData& element);

// The library's error as the client sees it; its own text is dropped.
uiql::QueryError map_error(const quarl_core::error::Error& error);

// Brings the element's window forward, focuses the element and confirms it.
std::expected<void, uiql::QueryError> focus_in_window(
    quarl_core::provider::Provider& provider, const quarl_core::element::ElementData& element);

// Presses the modifiers in order, then the key; releases every pressed key in
// reverse order, also after a failure.
std::expected<void, uiql::QueryError> press_keys(quarl_core::input::InputProvider& input,
                                                 quarl_core::input::Key key,
                                                 const std::vector<uiql::Modifier>& modifiers);

// The validated action query on the freshly resolved element.
std::expected<void, uiql::QueryError> execute(quarl_core::provider::Provider& provider,
                                              quarl_core::input::InputProvider* input,
                                              const quarl_core::element::ElementData& element,
                                              const uiql::Query& query);

}  // namespace pelm_accessibility::uiql_action
