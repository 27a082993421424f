// Random (version 4) UUIDs in their text form.
//
// The text form is 32 lower-case hexadecimal digits grouped 8-4-4-4-12 with
// hyphens, 36 characters, for example "0f8e6c1a-3b2d-4c5e-9f70-a1b2c3d4e5f6".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelm_base::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// 16 bytes from the system's secure random source with the version nibble
// (high nibble of byte 6) set to 4 and the variant bits (top two bits of
// byte 8) set to 1 and 0; every other bit stays random.
Bytes random_v4_bytes();

// random_v4_bytes() in text form.
std::string random_uuid_v4();

// The text form of any 16 bytes, unchanged.
std::string to_text(const Bytes& bytes);

// The bytes of a text in exactly the form above (lower-case digits only), or
// none.
std::optional<Bytes> parse(std::string_view text);

// True when `text` is in the form above and names a version-4 UUID of the
// variant 10 (what random_uuid_v4 makes).
bool is_uuid_v4(std::string_view text);

}  // namespace pelm_base::uuid
