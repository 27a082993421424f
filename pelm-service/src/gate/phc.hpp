// The PHC string form of password hashes ("$id$v=..$name=value,..$salt$hash")
// and its unpadded standard Base64, written and read by our own code: the
// hashing library's own encoded form reads a missing version as 16, where our
// stored hashes mean 19.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::gate::phc {

// Unpadded standard Base64 ("A-Za-z0-9+/", no "=").
std::string b64_encode(std::span<const std::uint8_t> bytes);
// Strict decoding: only alphabet characters, no padding, no length of the
// form 4n+1, and unused trailing bits must be zero. Nothing on any fault.
// The bytes may be key material, so their buffer is wiped when released.
std::optional<pelm_base::secret::WipedBytes> b64_decode(std::string_view text);

// A parsed PHC string. Field values are kept as text; the caller interprets
// them.
struct PhcString {
  std::string algorithm;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;  // in string order, names unique
  std::optional<std::string> salt;                          // Base64 text as written
  std::optional<pelm_base::secret::WipedBytes> hash;        // decoded
};

// Limits of the reader. Hashes the service writes stay far below them; longer
// stored texts do not parse (and so never match).
inline constexpr std::size_t kMaxIdentLength = 32;
inline constexpr std::size_t kMaxParamNameLength = 32;
inline constexpr std::size_t kMaxParamValueLength = 64;
inline constexpr std::size_t kMinSaltTextLength = 4;
inline constexpr std::size_t kMaxSaltTextLength = 64;
inline constexpr std::size_t kMinHashBytes = 10;
inline constexpr std::size_t kMaxHashBytes = 64;

std::optional<PhcString> parse(std::string_view text);

// A PHC decimal: digits only, no sign, no leading zero (other than "0"
// itself), within 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view text);

}  // namespace pelm_service::gate::phc
