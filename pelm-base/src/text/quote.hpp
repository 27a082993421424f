// Text in double quotes with C-style escapes, as a diagnostic line shows a
// value: a quote, a backslash, line feed, carriage return and tab with a
// backslash before them (\" and \\, \n, \r, \t), other control characters
// as \u{hex}. Every other byte is kept.
#pragma once

#include <string>
#include <string_view>

namespace pelm_base::text {

struct QuoteEscapes {
  // NUL as \0 rather than \u{0}.
  bool nul_as_zero = true;
  // DEL and the C1 controls U+0080..U+009F (two bytes in UTF-8) escaped as
  // well, as \u{7f} .. \u{9f}.
  bool del_and_c1 = true;
};

void append_quoted(std::string& out, std::string_view text, QuoteEscapes escapes = {});

}  // namespace pelm_base::text
