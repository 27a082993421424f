#include "pelm-base/src/text/lowercase.hpp"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelm_base::text {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t cp;  // kInvalid for an ill-formed byte
  std::size_t offset;
  std::size_t length;
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out.push_back({kInvalid, i, 1});
      ++i;
    } else {
      out.push_back({static_cast<char32_t>(cp), i, static_cast<std::size_t>(n)});
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

// Case_Ignorable: marks, format characters, modifier letters and symbols, and
// the word-internal punctuation that Unicode lists with them.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x0027:
    case 0x002E:
    case 0x003A:
    case 0x005E:
    case 0x0060:
    case 0x00A8:
    case 0x00AD:
    case 0x00AF:
    case 0x00B4:
    case 0x00B7:
    case 0x00B8:
    case 0x0387:
    case 0x055F:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Cased: upper-, lower- or title-case letters and the other characters that
// have a case mapping.
bool is_cased(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
  }
}

bool is_final_sigma(const std::vector<Decoded>& chars, std::size_t at) {
  bool cased_before = false;
  for (std::size_t i = at; i-- > 0;) {
    const char32_t c = chars[i].cp;
    if (c == kInvalid) break;
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 1; i < chars.size(); ++i) {
    const char32_t c = chars[i].cp;
    if (c == kInvalid) return true;
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

void append_utf8(char32_t c, std::string& out) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string to_lowercase(std::string_view text) {
  bool ascii = true;
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (const char ch : text)
      out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  const std::vector<Decoded> chars = decode(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Decoded& d = chars[i];
    if (d.cp == kInvalid) {
      out.append(text.substr(d.offset, d.length));
    } else if (d.cp == 0x0130) {
      out.push_back('i');
      append_utf8(0x0307, out);
    } else if (d.cp == 0x03A3) {
      append_utf8(is_final_sigma(chars, i) ? 0x03C2 : 0x03C3, out);
    } else {
      append_utf8(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))),
                  out);
    }
  }
  return out;
}

}  // namespace pelm_base::text
