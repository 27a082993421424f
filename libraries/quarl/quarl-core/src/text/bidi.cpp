#include "libraries/quarl/quarl-core/src/text/bidi.hpp"

#include <cstddef>
#include <string_view>

namespace quarl_core::text {
namespace {

// Every character removed is three bytes in UTF-8: E2 80 8E/8F/AA..AE or
// E2 81 A6..A9.
bool is_bidi_control_at(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE);
  if (b1 == 0x81) return b2 >= 0xA6 && b2 <= 0xA9;
  return false;
}

}  // namespace

std::optional<std::string> strip_bidi_opt(std::optional<std::string> text) {
  if (!text) return text;
  const std::string_view s = *text;
  std::size_t first = std::string_view::npos;
  for (std::size_t i = s.find('\xE2'); i != std::string_view::npos; i = s.find('\xE2', i + 1)) {
    if (is_bidi_control_at(s, i)) {
      first = i;
      break;
    }
  }
  if (first == std::string_view::npos) return text;
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, first));
  for (std::size_t i = first; i < s.size();) {
    if (is_bidi_control_at(s, i)) {
      i += 3;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace quarl_core::text
