#include "pelm-base/src/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pelm_base::text {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the well-formed sequence at `pos` (1 to 4), or, negated, the
// length of the maximal subpart of an ill-formed one (-1 to -3).
int sequence_at(std::string_view s, std::size_t pos, char32_t* cp) {
  const auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  const int b0 = at(pos);
  if (b0 < 0x80) {
    if (cp) *cp = static_cast<char32_t>(b0);
    return 1;
  }
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    const int b1 = at(pos + 1);
    if (b1 < 0 || !is_continuation(static_cast<unsigned char>(b1))) return -1;
    if (cp) *cp = static_cast<char32_t>(((b0 & 0x1f) << 6) | (b1 & 0x3f));
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const int b1 = at(pos + 1);
    const bool ok1 = (b0 == 0xe0 && b1 >= 0xa0 && b1 <= 0xbf) ||
                     (b0 >= 0xe1 && b0 <= 0xec && b1 >= 0x80 && b1 <= 0xbf) ||
                     (b0 == 0xed && b1 >= 0x80 && b1 <= 0x9f) ||
                     (b0 >= 0xee && b1 >= 0x80 && b1 <= 0xbf);
    if (!ok1) return -1;
    const int b2 = at(pos + 2);
    if (b2 < 0 || !is_continuation(static_cast<unsigned char>(b2))) return -2;
    if (cp) *cp = static_cast<char32_t>(((b0 & 0x0f) << 12) | ((b1 & 0x3f) << 6) | (b2 & 0x3f));
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const int b1 = at(pos + 1);
    const bool ok1 = (b0 == 0xf0 && b1 >= 0x90 && b1 <= 0xbf) ||
                     (b0 >= 0xf1 && b0 <= 0xf3 && b1 >= 0x80 && b1 <= 0xbf) ||
                     (b0 == 0xf4 && b1 >= 0x80 && b1 <= 0x8f);
    if (!ok1) return -1;
    const int b2 = at(pos + 2);
    if (b2 < 0 || !is_continuation(static_cast<unsigned char>(b2))) return -2;
    const int b3 = at(pos + 3);
    if (b3 < 0 || !is_continuation(static_cast<unsigned char>(b3))) return -3;
    if (cp) {
      *cp = static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3f) << 12) | ((b2 & 0x3f) << 6) |
                                  (b3 & 0x3f));
    }
    return 4;
  }
  return -1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII are the common case; step over them eight at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    const int n = sequence_at(bytes, pos, nullptr);
    if (n < 0) return pos;
    pos += static_cast<std::size_t>(n);
  }
  return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::size_t pos = valid_utf8_prefix(bytes);
  if (pos == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, pos));
  while (pos < bytes.size()) {
    const int n = sequence_at(bytes, pos, nullptr);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over at most three continuation bytes to the start of the
  // sequence that the cut would split.
  for (int i = 0; i < 3 && end > 0 && is_continuation(static_cast<unsigned char>(text[end])); ++i) {
    --end;
  }
  if (is_continuation(static_cast<unsigned char>(text[end]))) end = max_bytes;  // ill-formed
  return text.substr(0, end);
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const int n = sequence_at(text, begin, &cp);
    if (n < 0 || !is_unicode_whitespace(cp)) break;
    begin += static_cast<std::size_t>(n);
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    char32_t cp = 0;
    const int n = sequence_at(text, start, &cp);
    if (n < 0 || start + static_cast<std::size_t>(n) != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

void make_ascii_lowercase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  make_ascii_lowercase(out);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_first_chars(std::string_view text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == chars) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace pelm_base::text
