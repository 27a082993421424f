// Checks that a read query's members fit its operation, before the engine
// touches the accessibility provider. Numeric budgets and the limit are not
// refused here: the engine clamps them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql {

// The item members that "fields" may name.
inline constexpr std::array<std::string_view, 12> kFieldNames = {
    "pid",     "role",      "name",      "value",       "bounds",      "states",
    "actions", "min_value", "max_value", "description", "platform_id", "numeric_value"};

// The attribute names a selector's filters may use.
inline constexpr std::array<std::string_view, 22> kSelectorAttributes = {
    "role",      "name",      "value",     "description", "numeric_value", "min_value",
    "max_value", "busy",      "modal",     "active",      "enabled",       "visible",
    "focused",   "checked",   "selected",  "editable",    "required",      "expanded",
    "focusable", "minimized", "maximized", "fullscreen"};

// For find, the parsed selector group; for the other operations nothing.
using Validated = std::optional<quarl_core::selector::SelectorGroup>;

// The first failing check decides the error. Reads the query only.
std::expected<Validated, QueryError> validate_query(const Query& query);

}  // namespace pelm_accessibility::uiql
