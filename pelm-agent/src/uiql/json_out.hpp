// The channel's JSON form: compact, with the members of every object in
// ascending byte order of their names.
#pragma once

#include <string>

#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::uiql {

// `value` with the members of every object, at every depth, in ascending
// byte order of their names. A name given more than once keeps its last
// value, as a map would.
pelm_base::json::Value sorted(const pelm_base::json::Value& value);
void sort_in_place(pelm_base::json::Value& value);

// sorted(value) written compactly. Strings that are not UTF-8 cannot occur
// in parsed values; for built ones they are replaced by U+FFFD.
std::string write_sorted(const pelm_base::json::Value& value);

}  // namespace pelm_agent::uiql
