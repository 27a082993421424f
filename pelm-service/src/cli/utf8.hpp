// UTF-8 checks for command-line arguments, which arrive as raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace pelm_service::cli {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one
// U+FFFD, so well-formed input comes back unchanged.
std::string to_text_lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed text (the display width of
// the help texts, which are all narrow characters).
std::size_t char_count(std::string_view text);

}  // namespace pelm_service::cli
