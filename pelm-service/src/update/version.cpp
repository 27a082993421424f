#include "pelm-service/src/update/version.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::update {

namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  text = pelm_base::text::trim_unicode_whitespace(text);
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    out[i] = *part;
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

bool allowed_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

bool is_newer(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  if (!x || !y) return false;
  return *x > *y;
}

std::string package_file_name(std::string_view url, std::string_view version) {
  std::string_view path = url.substr(0, url.find('?'));
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool usable = !name.empty() && name.ends_with(".dmg");
  for (char c : name) usable = usable && allowed_name_char(c);
  if (usable) return std::string(name);
  return "ZedeVIV-" + std::string(version) + ".dmg";
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  expected = pelm_base::text::trim_unicode_whitespace(expected);
  return pelm_base::text::eq_ignore_ascii_case(expected, actual);
}

}  // namespace pelm_service::update
