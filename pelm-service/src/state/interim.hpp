// Interim helpers for the service's state tables.
//
// REPLACE: these stand in for pelm_base::uuid (random version-4 UUIDs),
// pelm_base::secret (zeroing of buffers that held secrets) and the shared
// compact JSON writer until those land in pelm-base. They are deliberately
// small; switch the callers over and delete this file once they are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelm_service::state::interim {

// A random version-4 UUID in lower-case hyphenated text (36 characters),
// drawn from the kernel's entropy source.
std::string random_uuid_v4();

// Fills `len` bytes with random bytes from the kernel's entropy source.
// False when the source fails (errno is left as the call set it).
bool random_bytes(void* out, std::size_t len);

// Overwrites `len` bytes at `data` with zeros in a way the compiler may not
// drop.
void secure_zero(void* data, std::size_t len);

// Overwrites the whole buffer of `text` (its capacity, not only its length)
// with zeros, then empties it.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

// Appends `text` as a JSON string literal (quotes included) to `out`. Text is
// expected to be UTF-8; it is copied as it is apart from the escapes that JSON
// requires.
void append_json_string(std::string& out, std::string_view text);

}  // namespace pelm_service::state::interim
