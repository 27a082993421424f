// The checks of an action query and the key names a key action accepts.
#pragma once

#include <cstddef>
#include <string_view>

#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql_action {

inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxModifiers = 4;

// A query whose op is an action: "ref" of 1 to 160 bytes, no member of the
// query operations, only the action's own arguments.
std::expected<void, uiql::QueryError> validate(const uiql::Query& query);

// The key of a key text (case-sensitive): one letter (pressed in lower case)
// or digit, a named key ("Enter", "ArrowUp", ...) or "F1" to "F12".
std::expected<quarl_core::input::Key, uiql::QueryError> parse_key(std::string_view text);

}  // namespace pelm_accessibility::uiql_action
