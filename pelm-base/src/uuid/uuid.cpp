#include "pelm-base/src/uuid/uuid.hpp"

#include <span>

#include "pelm-base/src/secret/random.hpp"

namespace pelm_base::uuid {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Bytes random_v4_bytes() {
  Bytes b;
  secret::fill_random(std::as_writable_bytes(std::span(b)));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string random_uuid_v4() { return to_text(random_v4_bytes()); }

std::string to_text(const Bytes& bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return out;
}

bool is_uuid_v4(std::string_view text) {
  const auto b = parse(text);
  return b && ((*b)[6] >> 4) == 4 && ((*b)[8] & 0xc0) == 0x80;
}

}  // namespace pelm_base::uuid
