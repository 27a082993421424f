#include "pelm-core/src/clipboard/sha256.hpp"

#include <openssl/evp.h>

#include "pelm-base/src/invariant/check.hpp"

namespace pelm_core::clipboard {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() {
    // Without a digest context nothing can be verified; a hash that is
    // silently wrong would be worse than stopping.
    PELM_CHECK(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1,
               "a SHA-256 digest context can be made");
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  PELM_CHECK(bytes.empty() || EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) == 1,
             "a SHA-256 update does not fail");
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  PELM_CHECK(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) == 1 && len == out.size(),
             "a SHA-256 digest is 32 bytes");
  PELM_CHECK(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1,
             "a SHA-256 digest context can be reset");
  return out;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int len = 0;
  PELM_CHECK(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
                 len == out.size(),
             "a SHA-256 digest is 32 bytes");
  return out;
}

}  // namespace pelm_core::clipboard
