#include "pelm-service/src/registration/grant.hpp"

#include <array>
#include <cstdint>

namespace pelm_service::registration {

namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool registration_credential_valid(std::string_view text) {
  if (text.size() != 43) return false;
  // 43 characters carry 258 bits: 32 bytes and two unused bits, which the
  // canonical encoding leaves zero.
  std::array<std::uint8_t, 33> decoded{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  bool ok = true;
  for (const char c : text) {
    const int v = base64url_value(c);
    if (v < 0) {
      ok = false;
      break;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded[out++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  if (ok) ok = out == 32 && bits == 2 && (acc & 0x3) == 0;
  acc = 0;
  pelm_base::secret::secure_zero(decoded.data(), decoded.size());
  pelm_base::secret::secure_zero(&acc, sizeof acc);
  return ok;
}

bool computer_id_valid(std::string_view text) {
  if (text.size() != 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace pelm_service::registration
