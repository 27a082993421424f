// The unattended-access password: turning a new password into the stored
// Argon2id PHC hash, and checking a presented password against a stored hash.
//
// Both are CPU- and memory-heavy (about 19 MiB per call) and must run on the
// blocking pool, never on an asynchronous worker thread. The `_job` forms are
// the bodies to hand to the blocking pool: they take ownership of the secret
// texts and wipe their whole buffers before returning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"

namespace pelm_service::gate {

inline constexpr std::string_view kPasswordLengthError =
    "the unattended password must be 8 characters or more";
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// Argon2id v19, m=19456 KiB, t=2, p=1, 32-byte output, 16-byte random salt.
inline constexpr std::uint32_t kMemoryCostKib = 19456;
inline constexpr std::uint32_t kTimeCost = 2;
inline constexpr std::uint32_t kParallelism = 1;
inline constexpr std::size_t kHashBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;

// The PHC text of a new password, or an error text: kPasswordLengthError for
// fewer than 8 characters (Unicode scalar values) or more than 1024 bytes,
// otherwise the hashing library's or the entropy source's error text.
std::expected<std::string, std::string> hash_unattended_password(std::string_view password);

// Whether `password` matches the stored PHC text. Never fails: an empty or
// malformed stored text, an unsupported algorithm, version or parameter, an
// empty or over-long password all give false. Accepts argon2id, argon2i and
// argon2d, versions 19 and 16 (no version means 19).
bool unattended_password_matches(std::string_view stored, std::string_view password);

// Blocking-pool bodies: as above, then the password's (and the stored
// text's) whole buffer is overwritten with zeros before it is freed.
std::expected<std::string, std::string> hash_password_job(std::string password);
bool password_matches_job(std::string stored, std::string password);

namespace detail {
// Hashes with a given salt; for tests that compare with other Argon2
// implementations. Same checks and errors as hash_unattended_password.
std::expected<std::string, std::string> hash_with_salt(std::string_view password,
                                                       std::span<const std::uint8_t> salt);
}  // namespace detail

}  // namespace pelm_service::gate
