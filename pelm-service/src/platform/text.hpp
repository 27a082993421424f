// Text normalisation of the host adapters.
#pragma once

#include <string>
#include <string_view>

namespace pelm_service::platform {

// The text trimmed of surrounding Unicode white space with its ASCII letters
// in lower case; other characters unchanged.
std::string trimmed_lowercase(std::string_view text);

}  // namespace pelm_service::platform
