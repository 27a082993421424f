// The text of an operating-system error, as the rest of the system writes it:
// "<description> (os error N)".
//
// Private to the logging module for now: replace with pelm-base's shared
// OS-error text once that is available, and delete this file.
#pragma once

#include <string>

namespace pelm_service::logging::detail {

std::string os_error_text(int code);

}  // namespace pelm_service::logging::detail
