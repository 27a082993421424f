#include "pelm-base/src/text/quote.hpp"

namespace pelm_base::text {

void append_quoted(std::string& out, std::string_view text, QuoteEscapes escapes) {
  // Every escaped code is below 0x100: at most two digits.
  const auto escape_code = [&](unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    if (code >= 16) out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 15]);
    out.push_back('}');
  };
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F are two bytes in UTF-8: 0xC2 0x80..0x9F.
    if (escapes.del_and_c1 && c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        escape_code(next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == 0 && escapes.nul_as_zero) {
          out += "\\0";
        } else if (c < 0x20 || (c == 0x7f && escapes.del_and_c1)) {
          escape_code(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace pelm_base::text
