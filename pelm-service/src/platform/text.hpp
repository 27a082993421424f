// Text normalisation shared by the host adapters: lossy UTF-8 conversion,
// Unicode white-space trimming and ASCII lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace pelm_service::platform {

// `bytes` as UTF-8 with every invalid sequence (each maximal ill-formed
// subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either
// end. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// The text trimmed of surrounding white space with its ASCII letters in lower
// case.
std::string trimmed_lowercase(std::string_view text);

}  // namespace pelm_service::platform
