// UTF-8 helpers: validation, lossy conversion, cutting at a character
// boundary, white-space trimming and ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelm_base::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The byte offset of the first ill-formed sequence, or bytes.size() when all
// of it is well formed.
std::size_t valid_utf8_prefix(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal subpart (the longest prefix of a well-formed sequence, or a
// single byte), as Unicode recommends.
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of `text` that has at most `max_bytes` bytes and does not
// end inside a multi-byte sequence. Well-formed input gives well-formed output.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

// The number of Unicode scalar values in well-formed text.
std::size_t utf8_char_count(std::string_view text);

// The first `chars` Unicode scalar values of well-formed text (all of it
// when it has no more).
std::string_view utf8_first_chars(std::string_view text, std::size_t chars);

// True for the characters of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space. Trimming stops at
// an ill-formed sequence.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` without leading and trailing ASCII white space (space, tab, line
// feed, form feed, carriage return).
std::string_view trim_ascii_whitespace(std::string_view text);

// Copies with the ASCII letters lowered; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);
void make_ascii_lowercase(std::string& text);
// Equal when only the case of ASCII letters differs.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace pelm_base::text
