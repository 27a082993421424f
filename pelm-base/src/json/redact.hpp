// Decoder errors without the values that caused them.
//
// The JSON record readers describe an offending value in their messages
// ("invalid type: string \"hunter2\", expected u32"). Messages that reach a
// log must not carry what a peer sent (a password or token in the wrong
// place would end up in the log), so they are rewritten to name only the
// kind of value: "invalid type: string, expected u32".
#pragma once

#include <string>
#include <string_view>

#include "pelm-base/src/json/error.hpp"

namespace pelm_base::json {

std::string redact_values(std::string_view message);
Error redact_values(Error error);

}  // namespace pelm_base::json
