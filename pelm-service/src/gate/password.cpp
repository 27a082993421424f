#include "pelm-service/src/gate/password.hpp"

#include <argon2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/gate/phc.hpp"

namespace pelm_service::gate {

namespace {

using pelm_base::secret::WipedBytes;
using pelm_base::text::utf8_char_count;

struct Argon2Input {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t m_cost = kMemoryCostKib;
  std::uint32_t t_cost = kTimeCost;
  std::uint32_t lanes = kParallelism;
  WipedBytes ad;  // the optional "data" parameter
};

// Runs Argon2 into `out`; ARGON2_OK or the library's code.
int run_argon2(const Argon2Input& in, std::string_view password, std::span<const std::uint8_t> salt,
               std::span<std::uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library does not write through these pointers without the clear
  // flags, which are not set.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.ad = in.ad.empty() ? nullptr : const_cast<std::uint8_t*>(in.ad.data());
  ctx.adlen = static_cast<std::uint32_t>(in.ad.size());
  ctx.t_cost = in.t_cost;
  ctx.m_cost = in.m_cost;
  ctx.lanes = in.lanes;
  // One thread computes every lane: the caller is a blocking-pool thread
  // already, and the result does not depend on the thread count.
  ctx.threads = 1;
  ctx.version = in.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, in.type);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

std::optional<argon2_type> algorithm_of(std::string_view ident) {
  if (ident == "argon2id") return Argon2_id;
  if (ident == "argon2i") return Argon2_i;
  if (ident == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

namespace detail {

std::expected<std::string, std::string> hash_with_salt(std::string_view password,
                                                       std::span<const std::uint8_t> salt) {
  if (password.size() > kMaxPasswordBytes || utf8_char_count(password) < kMinPasswordChars) {
    return std::unexpected(std::string(kPasswordLengthError));
  }
  WipedBytes out(kHashBytes);
  const int rc = run_argon2(Argon2Input{}, password, salt, out);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$";
  phc += phc::b64_encode(salt);
  phc += '$';
  phc += phc::b64_encode(out);
  return phc;
}

}  // namespace detail

std::expected<std::string, std::string> hash_unattended_password(std::string_view password) {
  if (password.size() > kMaxPasswordBytes || utf8_char_count(password) < kMinPasswordChars) {
    return std::unexpected(std::string(kPasswordLengthError));
  }
  std::array<std::uint8_t, kSaltBytes> salt{};
  // getentropy serves at most 256 bytes per call; the salt is one piece.
  for (std::size_t off = 0; off < salt.size(); off += 256) {
    const std::size_t n = std::min<std::size_t>(256, salt.size() - off);
    if (::getentropy(salt.data() + off, n) != 0) {
      return std::unexpected(std::string("the system's random number source failed: ") +
                             std::strerror(errno));
    }
  }
  return detail::hash_with_salt(password, salt);
}

bool unattended_password_matches(std::string_view stored, std::string_view password) {
  if (stored.empty() || password.empty() || password.size() > kMaxPasswordBytes) return false;
  std::optional<phc::PhcString> parsed = phc::parse(stored);
  if (!parsed || !parsed->salt || !parsed->hash) return false;

  Argon2Input in;
  const auto type = algorithm_of(parsed->algorithm);
  if (!type) return false;
  in.type = *type;

  const std::uint32_t version = parsed->version.value_or(ARGON2_VERSION_13);
  if (version != ARGON2_VERSION_13 && version != ARGON2_VERSION_10) return false;
  in.version = version;

  for (const auto& [name, value] : parsed->params) {
    if (name == "m" || name == "t" || name == "p") {
      const auto v = phc::parse_decimal(value);
      if (!v) return false;
      (name == "m" ? in.m_cost : name == "t" ? in.t_cost : in.lanes) = *v;
    } else if (name == "keyid") {
      // An identifier of the key the hash was made with; not an input of the
      // hash itself.
      const auto id = phc::b64_decode(value);
      if (!id || id->size() > 8) return false;
    } else if (name == "data") {
      auto ad = phc::b64_decode(value);
      if (!ad || ad->size() > 32) return false;
      in.ad = std::move(*ad);
    } else {
      return false;
    }
  }

  const auto salt = phc::b64_decode(*parsed->salt);
  if (!salt) return false;
  const WipedBytes expected = std::move(*parsed->hash);
  WipedBytes computed(expected.size());
  // The library refuses parameters outside Argon2's ranges (memory below
  // 8 KiB per lane, zero passes, salt under 8 bytes, ...) with an error code.
  if (run_argon2(in, password, *salt, computed) != ARGON2_OK) return false;
  return constant_time_equal(computed, expected);
}

std::expected<std::string, std::string> hash_password_job(std::string password) {
  auto result = hash_unattended_password(password);
  pelm_base::secret::wipe(password);
  return result;
}

bool password_matches_job(std::string stored, std::string password) {
  const bool matches = unattended_password_matches(stored, password);
  pelm_base::secret::wipe(stored);
  pelm_base::secret::wipe(password);
  return matches;
}

}  // namespace pelm_service::gate
